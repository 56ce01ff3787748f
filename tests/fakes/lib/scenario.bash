# The scenario player behind every fake agent program in tests/fakes (sourced, not run). A fake
# calls fake_begin with its name and arguments, checks its command line, and then fake_play.
#
# FAKE_<NAME>_RECORD=DIR   record run N (counted in DIR/runs) as DIR/argv.N (NUL-separated),
#                          DIR/stdin.N, DIR/env.N (`env -0`), DIR/pid.N (its process id), the
#                          process ids of its sleeps as lines of DIR/sleeps.N and DIR/exit.N (the
#                          exit status; a run killed by a signal leaves none).
# FAKE_<NAME>_SCENARIO=FILE  what to do. Sections are separated by a line "@next"; run N plays
#                          section N (the last section when there are fewer). A section whose
#                          first line is "@for MODULE" is played instead by the run whose prompt
#                          says "Document the module `MODULE`" (the other runs count only the
#                          sections without "@for"). In a section, lines run in order:
#   @stream FILE        print FILE (relative to the scenario's folder unless absolute)
#   @stdin              read standard input now (default: first thing, unless it is a terminal)
#   @stderr TEXT        write TEXT and a line end to standard error
#   @stderr-bytes N     write N bytes to standard error
#   @stdout-bytes N     write one line of N bytes (not JSON) to standard output
#   @printf TEXT        write TEXT with printf's backslash escapes (\xff ...) and a line end
#   @sleep SECONDS      wait (in a child of this program, as a tool command would run)
#   @background SECONDS start a sleep that keeps running after this program exits, holding its
#                       output open, and go on
#   @ignore-term        ignore SIGTERM from now on (the sleeps started later too)
#   @exit N             exit now with status N
#   @signal NAME        kill this program with signal NAME
#   # ...               a comment
#   anything else       printed on standard output as it is (an empty line too), unless the fake
#                       defines fake_directive LINE and it returns 0 (a directive of its own)
# Without a scenario a fake reads its input and exits 0 without output.
#
# Hooks a fake may define: fake_directive LINE (see above) and fake_after_stdin PATH (called once
# standard input has been read, with the file holding it).

fake_record_dir=
fake_scenario=
fake_run=1
fake_stdin_done=0
fake_stdin_path=

# fake_begin NAME ARGS...: reads FAKE_<NAME>_RECORD and FAKE_<NAME>_SCENARIO and records the run.
fake_begin() {
    local name=$1
    shift
    local record_var=FAKE_${name}_RECORD scenario_var=FAKE_${name}_SCENARIO
    fake_record_dir=${!record_var:-}
    fake_scenario=${!scenario_var:-}
    if [[ -n $fake_record_dir ]]; then
        mkdir -p -- "$fake_record_dir"
        if [[ -f $fake_record_dir/runs ]]; then
            fake_run=$(($(<"$fake_record_dir/runs") + 1))
        fi
        echo "$fake_run" >"$fake_record_dir/runs"
        printf '%s\0' "$@" >"$fake_record_dir/argv.$fake_run"
        env -0 >"$fake_record_dir/env.$fake_run"
        echo $$ >"$fake_record_dir/pid.$fake_run"
        fake_stdin_path=$fake_record_dir/stdin.$fake_run
    else
        fake_stdin_path=$(mktemp)
    fi
    trap fake_end EXIT
    # A stopped run ends by its signal and, like a killed one, leaves no exit status.
    trap 'fake_stopped TERM' TERM
    trap 'fake_stopped INT' INT
    trap 'fake_stopped HUP' HUP
}

fake_stopped() {
    trap - EXIT "$1"
    kill -s "$1" "$BASHPID"
}

fake_end() {
    local status=$?
    # A subshell forked for a command gets the signal that stops the group too, and may run this
    # trap before it has reset its traps: only the fake itself records how it ended.
    [[ $BASHPID == "$$" ]] || exit "$status"
    if [[ -n $fake_record_dir ]]; then
        echo "$status" >"$fake_record_dir/exit.$fake_run"
    else
        rm -f -- "$fake_stdin_path"
    fi
    exit "$status"
}

fake_read_stdin() {
    if ((fake_stdin_done)); then
        return
    fi
    fake_stdin_done=1
    cat >"$fake_stdin_path"
    if declare -F fake_after_stdin >/dev/null; then
        fake_after_stdin "$fake_stdin_path"
    fi
}

fake_record_sleep() {
    [[ -z $fake_record_dir ]] || echo "$1" >>"$fake_record_dir/sleeps.$fake_run"
}

fake_repeat_byte() {
    head -c "$1" /dev/zero | tr '\0' 'x'
}

# The lines of the section this run plays, in fake_section_lines.
fake_load_section() {
    fake_section_lines=()
    [[ -n $fake_scenario ]] || return 0
    local scenario_line sections=1 wanted index
    local -a all_lines=() all_sections=()
    while IFS= read -r scenario_line || [[ -n $scenario_line ]]; do
        if [[ $scenario_line == "@next" ]]; then
            sections=$((sections + 1))
            continue
        fi
        all_lines+=("$scenario_line")
        all_sections+=("$sections")
    done <"$fake_scenario"
    # Sections for one module's agent, then the rest by run number among themselves.
    local -A section_for=()
    for index in "${!all_lines[@]}"; do
        if [[ ${all_lines[index]} == "@for "* ]]; then
            section_for[${all_sections[index]}]=${all_lines[index]#@for }
        fi
    done
    wanted=
    if ((${#section_for[@]} > 0)); then
        [[ -t 0 ]] || fake_read_stdin
        local module number
        module=$(fake_prompt_field 'Document the module `\([^`]*\)`')
        for number in "${!section_for[@]}"; do
            [[ ${section_for[$number]} == "$module" ]] && wanted=$number
        done
    fi
    if [[ -z $wanted ]]; then
        local -a plain=()
        for ((number = 1; number <= sections; number++)); do
            [[ -z ${section_for[$number]+set} ]] && plain+=("$number")
        done
        if ((${#plain[@]} > 0)); then
            wanted=${plain[$(((fake_run < ${#plain[@]} ? fake_run : ${#plain[@]}) - 1))]}
        fi
    fi
    for index in "${!all_lines[@]}"; do
        if [[ ${all_sections[index]} == "$wanted" && ${all_lines[index]} != "@for "* ]]; then
            fake_section_lines+=("${all_lines[index]}")
        fi
    done
}

# fake_prompt_field SED_PATTERN: group 1 of the first line of the prompt (standard input) that
# matches the pattern from its start.
fake_prompt_field() {
    sed -n "s/^$1.*/\\1/p" "$fake_stdin_path" 2>/dev/null | head -n 1
}

fake_play() {
    fake_load_section
    local line file explicit_stdin=0 scenario_dir
    scenario_dir=$(dirname -- "${fake_scenario:-.}")
    for line in "${fake_section_lines[@]+"${fake_section_lines[@]}"}"; do
        [[ $line == "@stdin" ]] && explicit_stdin=1
    done
    # An interactive run has the user's terminal on standard input: nothing to read up front.
    if ((!explicit_stdin)) && [[ ! -t 0 ]]; then
        fake_read_stdin
    fi
    for line in "${fake_section_lines[@]+"${fake_section_lines[@]}"}"; do
        case $line in
            "@stream "*)
                file=${line#@stream }
                [[ $file == /* ]] || file=$scenario_dir/$file
                cat -- "$file"
                ;;
            "@stdin") fake_read_stdin ;;
            "@stderr "*) printf '%s\n' "${line#@stderr }" >&2 ;;
            "@stderr-bytes "*) fake_repeat_byte "${line#@stderr-bytes }" >&2 ;;
            "@stdout-bytes "*)
                fake_repeat_byte "${line#@stdout-bytes }"
                printf '\n'
                ;;
            "@printf "*) printf '%b\n' "${line#@printf }" ;;
            "@sleep "*)
                # Detached from the pipes, so that a kill of this program closes them at once.
                sleep "${line#@sleep }" </dev/null >/dev/null 2>&1 &
                fake_record_sleep $!
                # A sleep stopped by a signal was stopped with this run's group: the run ends
                # as stopped too, even when the signal reached the sleep first.
                wait $! || fake_stopped TERM
                ;;
            "@background "*)
                sleep "${line#@background }" &
                fake_record_sleep $!
                ;;
            "@ignore-term") trap '' TERM ;;
            "@exit "*) exit "${line#@exit }" ;;
            "@signal "*) kill -s "${line#@signal }" $$ ;;
            "#"*) ;;
            *)
                if ! { declare -F fake_directive >/dev/null && fake_directive "$line"; }; then
                    printf '%s\n' "$line"
                fi
                ;;
        esac
    done
    if [[ ! -t 0 ]]; then
        fake_read_stdin
    fi
    exit 0
}
