// Cheap statistics over saved agent trajectories. A stored trajectory can be many megabytes, almost
// all of it turns, while listings and cost summaries need a handful of header and footer fields.
// Those are pulled from the first and last 4096 bytes of the file with a few pattern searches,
// relying on the layout in which trajectories are written (indent 2, header fields first, usage
// totals and duration last); a file that does not fit that layout is parsed in full instead.
//
// One malformed file never breaks a directory's statistics: a malformed or non-finite number in
// the head-and-tail reading sends the file to the full parse, and a file the full parse cannot
// read either is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/misc.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::brisk_tally {

using support::Json;

namespace detail {

// _HEAD_BYTES and _TAIL_BYTES: the sizes of the two windows read from a file.
inline constexpr std::size_t HEAD_BYTES = 4096;
inline constexpr std::size_t TAIL_BYTES = 4096;

}  // namespace detail

// Field scanners: the first value of `key` (matched literally) of the given kind in `blob`.
// The JSON string value with its escapes resolved (the raw text when it does not decode); "" when
// none.
std::string _str_field(std::string_view blob, std::string_view key);
// The JSON number value; `default_value` when none. Raises ValueError when the captured run of
// digits, signs, points and exponent letters is not a number.
double _num_field(std::string_view blob, std::string_view key, double default_value = 0.0);
// True when the first boolean value of `key` is `true`.
bool _bool_field(std::string_view blob, std::string_view key);

// How iter_directory finds trajectory files below a directory.
struct IterOptions {
    // Path patterns relative to the directory, tried in order: "**" is any number of directory
    // levels (none included), "*" any run of characters within one name, "?" one character,
    // "[...]" a character class.
    std::vector<std::string> patterns = {"**/trajectory.json", "**/*.traj.json"};
    // A file is left out when a component of its path below the directory equals one of these.
    std::vector<std::string> skip_parts = {};
};

struct BriskTally {
    std::optional<std::string> path = std::nullopt;  // the file the record was read from
    std::string agent = "";                          // provider key
    std::string model = "";
    std::string session_id = "";
    std::string created_at = "";
    std::string completed_at = "";
    bool usage_limited = false;
    std::int64_t duration_ms = 0;
    double cost_usd = 0.0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;

    friend bool operator==(const BriskTally&, const BriskTally&) = default;

    // Input plus output tokens (the cache counts are not included), held at the 64-bit limit.
    std::int64_t total_tokens() const {
        return support::saturating_add(input_tokens, output_tokens);
    }
    // All thirteen fields in order; "path" as text, or null.
    Json to_dict() const;

    // The record of an in-memory trajectory, with its total usage (sub-agents included).
    static BriskTally from_trajectory(const models::Trajectory& trajectory,
                                      const std::optional<std::string>& path = std::nullopt);
    // The record of a stored trajectory; none when the file is missing, empty, unreadable or not
    // a trajectory.
    static std::optional<BriskTally> from_path(const std::string& path);
    // The head-and-tail reading; none when the texts do not have the expected layout or hold a
    // non-finite number or a whole number out of range. Raises ValueError from _num_field.
    static std::optional<BriskTally> _fast_extract(std::string_view head, std::string_view tail,
                                                   const std::string& path);

    // Called with each record in turn; returning false stops the walk (no further file is read).
    using Visitor = std::function<bool(BriskTally& record)>;
    // Walks the trajectory files below `directory`: each pattern in order, each file once (under
    // the first pattern that matches it), only regular files, reading each file when the walk
    // reaches it. A missing directory, or one that is not a directory, gives no records. Within a
    // folder, names are visited in byte order. Raises ValueError for an absolute pattern.
    static void iter_directory(const std::string& directory, const Visitor& visit,
                               const IterOptions& options = {});
    // The sum of cost_usd over the records iter_directory gives; 0.0 when there are none.
    static double directory_total_cost(const std::string& directory,
                                       const IterOptions& options = {});
};

}  // namespace quillmere::tern::brisk_tally
