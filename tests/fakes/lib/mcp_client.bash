# An MCP client for the fake agent programs (sourced, after scenario.bash): it talks to the
# first MCP server the program was given, over streamable HTTP with curl and jq, as the real
# programs do, and lets the fake print the tool events in its own program's shapes.
#
# The fake sets mcp_server (name) and mcp_url before a directive needs them, and defines:
#   fake_emit_init                      the event that opens a run
#   fake_emit_tool_call ID TOOL ARGS ANSWER   the events of one finished tool call (ANSWER: a
#                                       file holding the JSON-RPC answer)
#   fake_emit_result TEXT               the final answer and the event that completes the turn
#
# Directives (handled by mcp_directive LINE, which returns 1 for any other line):
#   @init               the opening event
#   @mcp-init           initialize and notifications/initialized
#   @mcp-probe          call an unknown method; its answer goes to DIR/probe.N (expected: -32601)
#   @mcp-list           tools/list; the answer goes to DIR/tools.N
#   @mcp-call TOOL ARGS call a tool with a progress token (ARGS: one JSON object); the answer and
#                       the number of progress notifications go to DIR/calls.N, a JSON line each
#   @mcp-call-async TOOL ARGS   the same, in the background (two of them: two calls at once)
#   @mcp-wait           wait for the background calls and print their events
#   @document           write the page the prompt names ("Page to write: `PATH`") from the
#                       sources of its core components ("- `ID`" lines): read_code_components,
#                       then str_replace_editor create
#   @create             write that page with a short text, in one call
#   @pwd                record the working directory in DIR/pwd.N
#   @result TEXT        the final answer of a successful turn

mcp_server=${mcp_server:-}
mcp_url=${mcp_url:-}
mcp_session=
mcp_work=$(mktemp -d)
mcp_calls=0
mcp_async=()
trap 'fake_status=$?; rm -rf -- "$mcp_work"; (exit "$fake_status"); fake_end' EXIT

mcp_require() {
    if [[ -z $mcp_url ]]; then
        echo "fake: no MCP server was given" >&2
        exit 3
    fi
}

# mcp_post BODY OUT: the answer in OUT (of an event stream: the last message with an id), the
# number of progress notifications in OUT.progress.
mcp_post() {
    mcp_require
    curl -sS --max-time 600 -D "$2.headers" -o "$2.raw" -H 'Content-Type: application/json' \
        -H 'Accept: application/json, text/event-stream' -H 'Expect:' \
        ${mcp_session:+-H "Mcp-Session-Id: $mcp_session"} --data-binary "$1" "$mcp_url" || return 1
    if grep -qi '^content-type: text/event-stream' "$2.headers"; then
        sed -n 's/^data: //p' "$2.raw" >"$2.events"
        jq -c 'select(.id != null)' "$2.events" | tail -n 1 >"$2"
        jq -c 'select(.method == "notifications/progress")' "$2.events" | wc -l >"$2.progress"
    else
        cp -- "$2.raw" "$2"
        echo 0 >"$2.progress"
    fi
}

mcp_record() {
    if [[ -n $fake_record_dir ]]; then
        cat >>"$fake_record_dir/$1.$fake_run"
    else
        cat >/dev/null
    fi
}

mcp_init() {
    mcp_post '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fake","version":"1"}}}' "$mcp_work/init"
    mcp_session=$(sed -n 's/^[Mm]cp-[Ss]ession-[Ii]d: *\([^\r]*\).*/\1/p' "$mcp_work/init.headers")
    mcp_post '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$mcp_work/initialized"
}

# mcp_call TOOL ARGS OUT: one tools/call; the fake's events for it in OUT, the answer in OUT.answer.
mcp_call() {
    local tool=$1 arguments=$2 out=$3 id body
    id=$((RANDOM * 32768 + RANDOM))
    body=$(jq -nc --argjson id "$id" --arg name "$tool" --argjson arguments "$arguments" \
        '{jsonrpc: "2.0", id: $id, method: "tools/call",
          params: {name: $name, arguments: $arguments, _meta: {progressToken: ("p" + ($id | tostring))}}}')
    mcp_post "$body" "$out.answer"
    fake_emit_tool_call "$id" "$tool" "$arguments" "$out.answer" >"$out"
    jq -c --arg tool "$tool" --argjson arguments "$arguments" \
        --argjson progress "$(<"$out.answer.progress")" \
        '{tool: $tool, arguments: $arguments, answer: ., progress: $progress}' "$out.answer" |
        mcp_record calls
}

mcp_answer_text() {
    jq -r '.result.content[0].text // ""' "$1.answer"
}

mcp_page() {
    fake_prompt_field 'Page to write: `\([^`]*\)`'
}

mcp_document() {
    local module ids content
    module=$(fake_prompt_field 'Document the module `\([^`]*\)`')
    ids=$(sed -n 's/^- `\([^`]*\)`$/\1/p' "$fake_stdin_path" | jq -R . | jq -sc .)
    mcp_call read_code_components "$(jq -nc --argjson ids "$ids" '{component_ids: $ids}')" \
        "$mcp_work/read"
    cat "$mcp_work/read"
    content=$(printf '# %s\n\nWritten by the test agent.\n\n```text\n%s\n```\n' "$module" \
        "$(mcp_answer_text "$mcp_work/read")")
    mcp_call str_replace_editor "$(jq -nc --arg path "$(mcp_page)" --arg text "$content" \
        '{working_dir: "docs", command: "create", path: $path, file_text: $text}')" \
        "$mcp_work/write"
    cat "$mcp_work/write"
}

mcp_directive() {
    local line=$1 rest
    case $line in
        "@init") fake_emit_init ;;
        "@mcp-init") mcp_init ;;
        "@mcp-probe")
            mcp_post '{"jsonrpc":"2.0","id":1,"method":"fake/probe","params":{}}' "$mcp_work/probe"
            mcp_record probe <"$mcp_work/probe"
            ;;
        "@mcp-list")
            mcp_post '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}' "$mcp_work/tools"
            mcp_record tools <"$mcp_work/tools"
            ;;
        "@mcp-call "*)
            rest=${line#@mcp-call }
            mcp_calls=$((mcp_calls + 1))
            mcp_call "${rest%% *}" "${rest#* }" "$mcp_work/call.$mcp_calls"
            cat "$mcp_work/call.$mcp_calls"
            ;;
        "@mcp-call-async "*)
            rest=${line#@mcp-call-async }
            mcp_calls=$((mcp_calls + 1))
            mcp_call "${rest%% *}" "${rest#* }" "$mcp_work/call.$mcp_calls" &
            mcp_async+=("$mcp_work/call.$mcp_calls")
            ;;
        "@mcp-wait")
            wait
            local out
            for out in "${mcp_async[@]+"${mcp_async[@]}"}"; do cat "$out"; done
            mcp_async=()
            ;;
        "@document") mcp_document ;;
        "@create")
            mcp_call str_replace_editor "$(jq -nc --arg path "$(mcp_page)" \
                '{working_dir: "docs", command: "create", path: $path, file_text: "# page\n"}')" \
                "$mcp_work/create"
            cat "$mcp_work/create"
            ;;
        "@pwd") [[ -n $fake_record_dir ]] && pwd >"$fake_record_dir/pwd.$fake_run" ;;
        "@result "*) fake_emit_result "${line#@result }" ;;
        *) return 1 ;;
    esac
    return 0
}
