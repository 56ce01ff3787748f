/*
 * Builds the error texts and maps an errno to its exception class. The type name travels as a
 * string beside the message, so describe prints the Python name without needing to know the C++
 * class it was given.
 */
#include "support/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "support/text.hpp"

namespace quillmere::support {

PyError::PyError(std::string type_name, const std::string& message)
    : std::runtime_error(message), type_name_(std::move(type_name)) {}

OSError::OSError(int error_number, const std::string& message)
    : PyError("OSError", message), errno_(error_number) {}

OSError::OSError(std::string type_name, int error_number, const std::string& message)
    : PyError(std::move(type_name), message), errno_(error_number) {}

FileNotFoundError::FileNotFoundError(const std::string& message)
    : OSError("FileNotFoundError", ENOENT, message) {}

void raise_os_error(int error_number, const std::string& filename) {
    std::string message =
        "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!filename.empty()) {
        message += ": " + py_repr(filename);
    }
    switch (error_number) {
        case ENOENT:
            throw FileNotFoundError(message);
        // Both numbers give one class, but each keeps its own value, so error_number() still tells
        // them apart.
        case EACCES:
        case EPERM:
            throw PermissionError(error_number, message);
        case EEXIST:
            throw FileExistsError(error_number, message);
        case EISDIR:
            throw IsADirectoryError(error_number, message);
        case ENOTDIR:
            throw NotADirectoryError(error_number, message);
        // Other numbers, such as EIO, stay a plain OSError that carries the number.
        default:
            throw OSError(error_number, message);
    }
}

std::string describe(const PyError& error) {
    std::string message = error.message();
    // An empty message drops the colon as well: KeyboardInterrupt gives just "KeyboardInterrupt".
    return message.empty() ? error.type_name() : error.type_name() + ": " + message;
}

}  // namespace quillmere::support
