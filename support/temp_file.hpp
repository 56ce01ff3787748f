// Private temporary files of a run. Every file lives in the run's own folder, "quillmere-XXXXXX"
// in the temporary folder, which only this user may enter (mode 0700): a file that a killed
// process could not remove is still out of every other user's reach. The folder goes with what
// is left in it when the process exits, and when SIGINT, SIGTERM or SIGHUP stops the host
// (support/process.hpp's stop on those signals calls remove_run_folders_after_signal).
#pragma once

#include <string>
#include <string_view>

namespace quillmere::support {

// The run's private folder in the current temporary folder (support::temp_folder): made on
// first need, and made anew when it is gone or the temporary folder has changed since. Making
// one also installs the stop on fatal signals. Raises OSError.
std::string run_temp_folder();

// Removes every run folder this process made, with the files in them (not below: the folders
// hold no sub-folders). Only async-signal-safe calls: the fatal-signal stop calls it.
void remove_run_folders_after_signal() noexcept;

// A private file (mode 0600, made with O_EXCL) in the run's folder, named PREFIX + 8 random
// characters + SUFFIX and holding `bytes`; removed when the object goes (a failure then is
// ignored: the folder goes at exit anyway). Move-only; reads as its path.
class TempFile {
public:
    // Raises OSError (nothing is left behind then).
    TempFile(std::string_view prefix, std::string_view suffix, std::string_view bytes);
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    operator const std::string&() const noexcept { return path_; }

    // Whether something is at the path (a link counts, whatever it leads to).
    bool exists() const;
    // Removes the file now; a file already gone is no error, any other failure raises OSError.
    // The object then owns nothing.
    void remove();

private:
    std::string path_;
};

}  // namespace quillmere::support
