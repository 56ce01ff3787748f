// The heap of the quillmere program and of the benchmarks that time its agent turns: jemalloc,
// set up by the program itself. An agent turn keeps hundreds of megabytes of tool output, and on
// a virtual machine each 4 KiB page touched for the first time costs several microseconds; on
// transparent huge pages a turn spends about half the CPU time. "thp:always" asks for huge pages
// on the heap's own memory, which kernels that give them only on request (madvise) then do;
// "metadata_thp:auto" does the same for the allocator's bookkeeping once it grows. The setting is
// compiled in, so the environment that the agent programs inherit stays as it was given.
// "oversize_threshold:0" keeps allocations of 8 MiB and more in the ordinary arenas: by default
// they have an arena of their own that hands their pages back the moment they are freed, so every
// large tool answer (its text, then its event) faulted in fresh memory again; now freed pages are
// reused for as long as the heap keeps any dirty page (its usual decay, seconds).
// "narenas:1": one arena for every thread. With an arena per thread, the allocator empties an
// arena back to the kernel the moment its last thread ends; on huge pages that split a 2 MiB page
// (a TLB shootdown on every CPU) and the next short-lived thread zeroed a fresh one. A run starts
// and ends a handful of threads per module (its tool server, the agent program's pipes), so that
// was most of what a module cost the program. The main thread keeps the one arena in use, and the
// per-thread caches still serve the small allocations without the arena's lock.
//
// Linked only outside the sanitizer build, whose address checker brings its own allocator.
// jemalloc reads this when it sets itself up, before the first allocation is served.
extern "C" const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,oversize_threshold:0,narenas:1";
