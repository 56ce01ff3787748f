/*
 * Hands out the configured custom instructions as a verbatim copy.
 */
#include "src/config.hpp"

namespace quillmere::config {

std::string Config::get_prompt_addition() const {
    return custom_instructions;
}

}  // namespace quillmere::config
