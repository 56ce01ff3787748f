/*
 * Loads and saves JSON documents through the support helpers, letting their errors pass to the
 * caller.
 */
#include "src/utils.hpp"

#include "support/files.hpp"

namespace quillmere::utils::file_manager {

support::Json load_json(const std::string& path) {
    return support::load_file(path);
}

void save_json(const support::Json& data, const std::string& path) {
    // The whole text is built before the write starts.
    support::atomic_write(path, support::dumps(data, {.indent = 2, .ensure_ascii = false}));
}

}  // namespace quillmere::utils::file_manager
