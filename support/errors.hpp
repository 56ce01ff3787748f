// Errors as the system reports them: each carries the Python type name of the failure it stands
// for, so that "Type: message" texts can be built exactly.
#pragma once

#include <stdexcept>
#include <string>

namespace quillmere::support {

class PyError : public std::runtime_error {
public:
    PyError(std::string type_name, const std::string& message);
    const std::string& type_name() const noexcept { return type_name_; }
    // The message alone (what Python's str(error) gives).
    std::string message() const { return what(); }

private:
    std::string type_name_;
};

class ValueError : public PyError {
public:
    explicit ValueError(const std::string& message) : PyError("ValueError", message) {}

protected:
    ValueError(std::string type_name, const std::string& message)
        : PyError(std::move(type_name), message) {}
};

// A text that is not valid UTF-8 (Python's UnicodeDecodeError is a ValueError).
class UnicodeDecodeError : public ValueError {
public:
    explicit UnicodeDecodeError(const std::string& message)
        : ValueError("UnicodeDecodeError", message) {}
};

// A text that is not valid JSON (Python's JSONDecodeError is a ValueError).
class JSONDecodeError : public ValueError {
public:
    explicit JSONDecodeError(const std::string& message) : ValueError("JSONDecodeError", message) {}

protected:
    JSONDecodeError(std::string type_name, const std::string& message)
        : ValueError(std::move(type_name), message) {}
};

// A JSON document nested deeper than the reader allows. Python's reader fails on such a document
// with a RecursionError; here it is a JSONDecodeError too, so that every reader that treats an
// undecodable document as damaged treats this one alike, while the type name keeps Python's text.
class JSONDepthError : public JSONDecodeError {
public:
    explicit JSONDepthError(const std::string& message)
        : JSONDecodeError("RecursionError", message) {}
};

class TypeError : public PyError {
public:
    explicit TypeError(const std::string& message) : PyError("TypeError", message) {}
};

// A value without the attribute asked for (a list where a mapping's .items() was expected).
class AttributeError : public PyError {
public:
    explicit AttributeError(const std::string& message) : PyError("AttributeError", message) {}
};

class KeyError : public PyError {
public:
    explicit KeyError(const std::string& message) : PyError("KeyError", message) {}
};

class RuntimeError : public PyError {
public:
    explicit RuntimeError(const std::string& message) : PyError("RuntimeError", message) {}
};

class OSError : public PyError {
public:
    OSError(int error_number, const std::string& message);
    int error_number() const noexcept { return errno_; }

protected:
    OSError(std::string type_name, int error_number, const std::string& message);

private:
    int errno_;
};

// A missing file or program (ENOENT); Python's FileNotFoundError is an OSError.
class FileNotFoundError : public OSError {
public:
    explicit FileNotFoundError(const std::string& message);
};

// The OSError subclasses Python picks by errno, so "Type: message" texts name them as Python does.
#define QM_OS_ERROR_SUBCLASS(NAME)                         \
    class NAME : public OSError {                          \
    public:                                                \
        NAME(int error_number, const std::string& message) \
            : OSError(#NAME, error_number, message) {}     \
    };
QM_OS_ERROR_SUBCLASS(PermissionError)     // EACCES, EPERM
QM_OS_ERROR_SUBCLASS(FileExistsError)     // EEXIST
QM_OS_ERROR_SUBCLASS(IsADirectoryError)   // EISDIR
QM_OS_ERROR_SUBCLASS(NotADirectoryError)  // ENOTDIR
#undef QM_OS_ERROR_SUBCLASS

class KeyboardInterrupt : public PyError {
public:
    KeyboardInterrupt() : PyError("KeyboardInterrupt", "") {}
};

class Cancelled : public PyError {
public:
    explicit Cancelled(const std::string& message = "") : PyError("CancelledError", message) {}
};

// Builds an OSError (the subclass Python picks for the errno) from errno with Python's text:
// "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void raise_os_error(int error_number, const std::string& filename = "");

// "Type: message", as f"{type(e).__name__}: {e}" gives it.
std::string describe(const PyError& error);

}  // namespace quillmere::support
