// Reading and writing files: strict UTF-8 text, and atomic replacement of files the system writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere::support {

// The file's bytes. Raises OSError (FileNotFoundError when missing), and ValueError for a path
// with a NUL byte. Without follow_links, a path whose last component is a symbolic link is refused
// with OSError ELOOP (for callers that must know where they really read).
std::string read_bytes(const std::string& path, bool follow_links = true);
// The file as UTF-8 text, as open(path, encoding="utf-8").read() gives it: with
// translate_newlines, "\r\n" and lone "\r" read as "\n" (Python's default); without, the text is
// exactly the file's bytes (newline=""). Raises OSError or UnicodeDecodeError; follow_links as
// for read_bytes.
std::string read_text(const std::string& path, bool translate_newlines = true,
                      bool follow_links = true);
// Text with Python's universal newlines: "\r\n" and a lone "\r" become "\n".
std::string translate_newlines(std::string_view text);
// The same, taking the bytes: a text without "\r" is returned as it came, without a copy.
std::string universal_newlines(std::string bytes);

// Writes the bytes to a temporary file in the same folder and renames it over the target, so a
// reader never sees half a file. The new file gets mode 0644 less the umask; an existing target's
// mode is kept, and its owner and group where the process may set them. Raises OSError, and
// ValueError for a path with a NUL byte.
// With sync_to_disk the new file is synced before the rename, so the replacement also survives a
// power cut; files that can be regenerated (pages rewritten by a pass over thousands of them) skip
// it, since waiting for the disk once per file would dominate the pass.
// With mode_from, the new file takes that file's mode instead (a page written at a new place
// keeps the mode of the page it replaces).
void atomic_write(const std::string& path, std::string_view bytes, bool sync_to_disk = true,
                  const std::string& mode_from = {});
// atomic_write with the bytes handed over piece by piece, for a file too large to hold in memory:
// `produce` is called once with a sink that appends its bytes to the temporary file (raising
// OSError when the write fails). When `produce` raises, the temporary file is removed, the target
// is left as it was, and the exception goes on to the caller.
using ByteSink = std::function<void(std::string_view bytes)>;
void atomic_write_stream(const std::string& path,
                         const std::function<void(const ByteSink& write)>& produce,
                         bool sync_to_disk = true, const std::string& mode_from = {});
// Plain write (truncate and write). Raises OSError.
void write_bytes(const std::string& path, std::string_view bytes);

// tempfile.mkstemp(prefix=, suffix=) with the bytes written: a new file (O_EXCL, mode 0600) in
// the temporary folder ($TMPDIR when it is a folder, else /tmp), so no other user can read it or
// plant it first. Returns its path; raises OSError (nothing is left behind then).
std::string write_private_temp_file(std::string_view prefix, std::string_view suffix,
                                    std::string_view bytes);
// The same in `folder` instead of the temporary folder.
std::string write_private_file(std::string folder, std::string_view prefix, std::string_view suffix,
                               std::string_view bytes);
// The temporary folder: $TMPDIR when it names a folder, else /tmp (tempfile.gettempdir).
std::string temp_folder();

// os.makedirs(path, exist_ok=True). Raises OSError.
void make_dirs(const std::string& path);

// Raises UnicodeDecodeError, with Python's text, when the bytes are not strict UTF-8:
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte".
void require_utf8(std::string_view bytes);

}  // namespace quillmere::support
