#!/usr/bin/env python3
"""Turns the raw results of bench/run into docs/benchmarks.md and the data
file behind docs/benchmarks.svg.

usage: report.py RESULTS_DIR DOCS_DIR CXX [CLANG_CXX]
"""
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

WORDS = 59049
VISITS_PER_WORD = 29
ROUNDS = 5  # dispatch_once routes the input this many times
IMPLS = ["lumo", "lumo_ordered", "lumo_lambdas", "lumo_concurrent", "virtual_loop", "std_function", "signals2", "sigc"]
SETS = ["counting", "appending"]
THREAD_IMPLS = ["private_router", "concurrent_router", "concurrent_router_changing", "concurrent_router_waking",
                "private_router_waking", "shared_mutex_router", "signals2"]
THREAD_COUNTS = [1, 2]


def medians(results):
    out = {}
    for b in results["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["real_time"]  # ns, the library's default unit
    return out


def thread_rates(runs):
    """Aggregate elements per second and microseconds per change, by
    implementation and thread count: medians over every repetition of every
    run of the program. Also each run's own medians."""
    rates, change, per_run = {}, {}, []
    for results in runs:
        own = {}
        for b in results["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            parts = b["run_name"].split("/")  # threads/<impl>/real_time/threads:<n>
            if len(parts) == 4 and parts[0] == "threads":
                key = (parts[1], int(parts[3].split(":")[1]))
                rates.setdefault(key, []).append(b["items_per_second"])
                own.setdefault(key, []).append(b["items_per_second"])
                if "us_per_change" in b:
                    change.setdefault(key, []).append(b["us_per_change"])
        per_run.append({k: statistics.median(v) for k, v in own.items()})
    return ({k: statistics.median(v) for k, v in rates.items()}, {k: statistics.median(v) for k, v in change.items()},
            per_run)


def load_runs(results_dir, name):
    """The JSON results of every run named `name`.<n>.json, in run order."""
    runs = []
    n = 1
    while os.path.exists(os.path.join(results_dir, f"{name}.{n}.json")):
        with open(os.path.join(results_dir, f"{name}.{n}.json")) as f:
            runs.append(json.load(f))
        n += 1
    return runs


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def compiler_version(cxx):
    try:
        return subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return cxx


def read_pairs(path):
    rows = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    rows[parts[0]] = parts[1:]
    return rows


def per_visit_times(med):
    """ns per visit, by workload and implementation."""
    per_visit = {s: {} for s in SETS}
    for s in SETS:
        for impl in IMPLS:
            name = f"dispatch/{s}/{impl}"
            if name in med:
                per_visit[s][impl] = med[name] / (WORDS * VISITS_PER_WORD)
    return per_visit


def timing_cells(per_visit, impl):
    cells = []
    for s in SETS:
        v = per_visit[s].get(impl)
        base = per_visit[s].get("virtual_loop")
        cells += [f"{v:.3f}" if v else "", f"{v / base:.2f}" if v and base else ""]
    return cells


SCALE_KINDS = ["router", "ordered_router", "concurrent_router", "signals2", "sigc"]
SMALL_KINDS = ["vector_function", "router", "ordered_router", "concurrent_router", "signals2", "sigc"]
SMALL_SIZES = [2, 4, 8, 16, 32, 64]


def load_json(results_dir, name):
    path = os.path.join(results_dir, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def scale_figures(cell):
    """Medians over a cell's passes: ns per destination to add, per visit to
    route, per destination to remove; bytes and blocks per destination."""
    n = cell["n"]
    passes = cell["passes"]
    med = lambda f: statistics.median(f(p) for p in passes)
    return {
        "add": med(lambda p: p["add_s"] / p["cycles"]) * 1e9 / n,
        "route": med(lambda p: p["route_s"] / (n * p["routes"])) * 1e9,
        "remove": med(lambda p: p["remove_s"] / p["cycles"]) * 1e9 / n,
        "bytes": med(lambda p: p["bytes"]) / n,
        "blocks": med(lambda p: p["blocks"]) / n,
        "passes": len(passes),
    }


def skipped_text(cell):
    if cell["status"] == "stopped":
        return f"skipped: over budget (a pass stopped after {cell['predicted_s']:.0f} s)"
    if cell["predicted_s"] < 0:
        return "skipped: over budget at a smaller N"
    return f"skipped: over budget (a pass predicted at {cell['predicted_s']:.0f} s)"


def scale_table(add, cells):
    add("| N | kind | add: ns per destination | route: ns per visit | remove: ns per destination |"
        " heap bytes per destination | allocations per destination | passes |")
    add("|---:|---|---:|---:|---:|---:|---:|---:|")
    for cell in cells:
        if cell["status"] != "ok":
            add(f"| {cell['n']:,} | {cell['kind']} | {skipped_text(cell)} | | | | | |")
            continue
        f = scale_figures(cell)
        add(f"| {cell['n']:,} | {cell['kind']} | {f['add']:.0f} | {f['route']:.1f} | {f['remove']:.0f} |"
            f" {f['bytes']:.0f} | {f['blocks']:.2f} | {f['passes']} |")
    add("")


def scale_section(add, scale):
    cells = scale["cells"]
    order = {k: i for i, k in enumerate(SCALE_KINDS)}
    key = lambda c: (c["n"], order.get(c["kind"], len(order)))
    add("## Scale: adding, routing and removing N destinations")
    add("")
    add("For each N, a new router (or signal) is given N lambda destinations, each of which")
    add("adds the element to a sum and lets it fall through; then elements are routed through")
    add("all N; then the N are removed in random order, the same order for every kind, and the")
    add("emptied router is destroyed. Times are per destination, routing per visit; the removal")
    add("includes destroying the emptied router, so that a kind that frees removed destinations")
    add("late is charged for it. A pass over a small N repeats that cycle on new routers until")
    add("it has taken 50 ms or added 100,000 destinations; each pass makes about two million")
    add(f"visits. Each figure is the median of up to {scale['repetitions']} passes, the kinds interleaved in a new")
    add("random order on each repetition (`lumo_sizes scale`, `bench/sizes_bench.cpp`).")
    add("")
    add("Heap bytes are counted by the benchmark's own global `operator new` and `operator")
    add("delete`, over the adding in a pass's first cycle: the growth of the chunks that glibc's allocator")
    add("handed out (`malloc_usable_size` plus its 8-byte header per block), divided by N.")
    add("Arrays that grow by doubling count with the capacity they happened to reach. The")
    add("caller's array of ids (or connections) is reserved beforehand and not counted, but")
    add("anything a connection allocates as it is made is.")
    add("")
    add(f"Each cell has a budget of {scale['budget_s']:.0f} s per pass: a cell whose pass, extrapolated from")
    add("the smaller sizes, would take longer is skipped, and so are the larger sizes of that")
    add("kind; a pass that runs past it anyway is given up; a cell is not repeated once its")
    add(f"passes have taken the budget. The whole benchmark took {scale['elapsed_s']:.0f} s.")
    add("")
    add("- `router`, `ordered_router`, `concurrent_router`: `lumo::router<int>` and so on.")
    add("- `signals2`: Boost.Signals2, each priority an `int` group, higher groups first.")
    add("- `sigc`: libsigc++ 3, which has no priorities: slots are connected in the order of adding.")
    add("")
    levels = sorted((c for c in cells if c["regime"] == "levels"), key=key)
    if levels:
        add("Priorities drawn at random from 0 to 3:")
        add("")
        scale_table(add, levels)
        add("![ns per destination against N](scale.svg)")
        add("")
    rand = sorted((c for c in cells if c["regime"] == "random"), key=key)
    if rand:
        add("Priorities drawn at random from all of `unsigned int` (Boost.Signals2: as many `int`")
        add("groups, in the same order):")
        add("")
        scale_table(add, rand)


def small_range(add, med, kinds):
    """The whole range, N = 2 to 64, each N once: every cycle's time summed
    over the destinations they add, against the floor's; with the mean and
    the largest of the ratios at each N."""
    sizes = list(range(2, 65))
    cycle = {(k, n): med.get(f"small/{k}/{n}") for k in kinds for n in sizes}
    if any(cycle[("vector_function", n)] is None for n in sizes):
        return
    floor = sum(cycle[("vector_function", n)] for n in sizes) / sum(sizes)
    add(f"Over the whole range, one cycle at each N from 2 to 64 ({sum(sizes):,} destinations in all):")
    add("the time of all the cycles per destination, and its ratio to the floor's; then the mean")
    add("of the 63 ratios at each N, and the largest of them:")
    add("")
    add("| kind | ns per destination | ratio | mean ratio | largest ratio (N) |")
    add("|---|---:|---:|---:|---:|")
    for kind in kinds:
        if any(cycle[(kind, n)] is None for n in sizes):
            continue
        per = sum(cycle[(kind, n)] for n in sizes) / sum(sizes)
        if kind == "vector_function":
            add(f"| {kind} | {per:.1f} | | | |")
            continue
        ratios = {n: cycle[(kind, n)] / cycle[("vector_function", n)] for n in sizes}
        worst = max(sizes, key=lambda n: ratios[n])
        add(f"| {kind} | {per:.1f} | {per / floor:.1f} | {sum(ratios.values()) / len(sizes):.1f} | "
            f"{ratios[worst]:.1f} ({worst}) |")
    add("")


def small_section(add, small):
    med = medians(small)
    reps = small["benchmarks"][0].get("repetitions", "?") if small["benchmarks"] else "?"
    per_dest = {}
    for kind in SMALL_KINDS:
        for n in SMALL_SIZES:
            t = med.get(f"small/{kind}/{n}")
            if t is not None:
                per_dest[(kind, n)] = t / n
    kinds = [k for k in SMALL_KINDS if (k, SMALL_SIZES[0]) in per_dest]
    add("## Small routers")
    add("")
    add("N lambda destinations, priorities 0 to 3, added to a new router, then removed oldest")
    add("first, and the router destroyed; the floor, `vector_function`, fills a new")
    add("`std::vector<std::function<void(const int&)>>` with the same lambdas and empties it")
    add(f"from the back. Medians of {reps} repetitions, interleaved at random; the signals are")
    add("given in the same way, with their connections kept to disconnect them.")
    add("")
    add("ns per destination:")
    add("")
    add("| kind | " + " | ".join(f"N = {n}" for n in SMALL_SIZES) + " |")
    add("|---|" + "---:|" * len(SMALL_SIZES))
    for kind in kinds:
        add(f"| {kind} | " + " | ".join(f"{per_dest[(kind, n)]:.1f}" if (kind, n) in per_dest else ""
                                      for n in SMALL_SIZES) + " |")
    add("")
    add("Ratio to `vector_function`:")
    add("")
    add("| kind | " + " | ".join(f"N = {n}" for n in SMALL_SIZES) + " |")
    add("|---|" + "---:|" * len(SMALL_SIZES))
    for kind in kinds:
        if kind == "vector_function":
            continue
        cells = []
        for n in SMALL_SIZES:
            v, floor = per_dest.get((kind, n)), per_dest.get(("vector_function", n))
            cells.append(f"{v / floor:.1f}" if v and floor else "")
        add(f"| {kind} | " + " | ".join(cells) + " |")
    add("")
    small_range(add, med, kinds)
    add("Constructing and destroying an empty router (or signal, or vector):")
    add("")
    add("| kind | ns |")
    add("|---|---:|")
    for kind in SMALL_KINDS:
        t = med.get(f"empty/{kind}")
        if t is not None:
            add(f"| {kind} | {t:.1f} |")
    add("")


def write_scale_data(path, scale):
    """ns per destination (routing: per visit) against N, one column per kind
    and operation, for docs/scale.svg."""
    cells = [c for c in scale["cells"] if c["regime"] == "levels"]
    sizes = sorted({c["n"] for c in cells})
    by = {(c["kind"], c["n"]): c for c in cells}
    kinds = [k for k in SCALE_KINDS if any((k, n) in by for n in sizes)]
    columns = [(k, op) for k in kinds for op in ["add", "route", "remove"]]
    with open(path, "w") as f:
        f.write("N\t" + "\t".join(f"{k} {op}" for k, op in columns) + "\n")
        for n in sizes:
            row = [str(n)]
            for k, op in columns:
                c = by.get((k, n))
                row.append(f"{scale_figures(c)[op]:.2f}" if c and c["status"] == "ok" else "NaN")
            f.write("\t".join(row) + "\n")


def main():
    results_dir, docs_dir, cxx = sys.argv[1:4]
    clang_cxx = sys.argv[4] if len(sys.argv) > 4 else None
    with open(os.path.join(results_dir, "dispatch.json")) as f:
        results = json.load(f)
    clang_per_visit = None
    clang_path = os.path.join(results_dir, "dispatch-clang.json")
    if clang_cxx and os.path.exists(clang_path):
        with open(clang_path) as f:
            clang_per_visit = per_visit_times(medians(json.load(f)))
    with open(os.path.join(results_dir, "building.json")) as f:
        building = json.load(f)
    med = medians(results)
    med.update(medians(building))
    reps = results["benchmarks"][0].get("repetitions", "?") if results["benchmarks"] else "?"
    ctx = results["context"]

    per_visit = per_visit_times(med)

    instructions = {k: int(v[0]) / (WORDS * VISITS_PER_WORD * ROUNDS)
                    for k, v in read_pairs(os.path.join(results_dir, "callgrind.txt")).items()}
    compile_cost = read_pairs(os.path.join(results_dir, "compile.txt"))

    lines = []
    add = lines.append
    add("# lumo benchmarks")
    add("")
    add("Written by `bench/run`; do not edit by hand. All figures come from one shared,")
    add("noisy machine: read them as medians and ratios, not as absolute promises.")
    add("")
    add(f"- date: {datetime.date.today().isoformat()}")
    add(f"- machine: {cpu_model()}, {ctx.get('num_cpus', '?')} CPUs, {platform.system()} {platform.release()}")
    add(f"- compiler: {compiler_version(cxx)}")
    add("- flags: CMake Release (`-O3 -DNDEBUG`), `-std=c++17`; the benchmarks also")
    add("  `-falign-functions=64 -falign-loops=64`, and with g++ `-falign-jumps=64` (see below)")
    add(f"- Google Benchmark: {reps} repetitions of each dispatch benchmark (5 of the others),")
    add("  interleaved at random; every figure is the median")
    add("")
    add("## Dispatch: the program's workload")
    add("")
    add(f"{WORDS} words, each offered to 28 destinations that fall through (two by length,")
    add("26 by first letter) and then to a default that stops it: 29 visits per word.")
    add("*counting* destinations only count, so that dispatch dominates; *appending* ones are")
    add("the program's own word destinations, which copy words into bins.")
    add("")
    add("| implementation | counting: ns per visit | ratio to virtual_loop | appending: ns per visit | ratio to virtual_loop | instructions per visit (counting) | ratio |")
    add("|---|---:|---:|---:|---:|---:|---:|")
    for impl in IMPLS:
        if impl not in per_visit["counting"]:
            add(f"| {impl} | skipped: package missing | | | | | |")
            continue
        cells = [impl] + timing_cells(per_visit, impl)
        ins = instructions.get(impl)
        base_ins = instructions.get("virtual_loop")
        cells += [f"{ins:.2f}" if ins else "", f"{ins / base_ins:.3f}" if ins and base_ins else ""]
        add("| " + " | ".join(cells) + " |")
    add("")
    add("- `lumo`: `lumo::router<std::string>`.")
    add("- `lumo_ordered`: `lumo::ordered_router<std::string>`, the same destinations.")
    add("- `lumo_lambdas`: `lumo::router<std::string>` whose destinations are lambdas that")
    add("  call the same destination code, as users write them.")
    add("- `lumo_concurrent`: `lumo::concurrent_router<std::string>`, the same destinations,")
    add("  routed from one thread.")
    add("- `virtual_loop`: a hand-written loop over `std::vector<std::unique_ptr<lumo::destination>>`,")
    add("  the floor for run-time polymorphic dispatch.")
    add("- `std_function`: a loop over `std::vector<std::function<bool(const std::string&)>>`.")
    add("- `signals2`: Boost.Signals2, priorities as ordered groups, a combiner that stops at the")
    add("  first `true`, the default connected after all groups.")
    add("- `sigc`: libsigc++ 3, an accumulator that stops at the first `true`; slots run in the")
    add("  order they were connected.")
    add("")
    add("Instructions are counted by callgrind over the dispatch alone (`bench/dispatch_once`),")
    add("so they do not drift with the machine's load.")
    add("")
    add("Reading the table: the `lumo` rows and `virtual_loop` make the same single")
    add("virtual call per visit into the same destination code. The lumo rows also keep, for")
    add("each element, a record of the routing under way, so that a destination may change the")
    add("router while it is called; that costs a few instructions per element, not per visit.")
    add("`lumo_concurrent` instead announces, once per element, in a slot that its thread")
    add("alone writes, which list of destinations it reads.")
    add("Built with g++, the router rows have come out up to 30% slower than `virtual_loop` in")
    add("time with destinations that only count, while executing 3% more instructions and")
    add("the same visit loop; with clang++ they match it. Taking the per-element record out")
    add("removes the g++ gap, but so far no layout of it has; we report it as measured.")
    add(" `std_function` calls through a function pointer instead and executes about a")
    add("tenth more instructions. The loops are small enough that where the compiler happens to")
    add("place them against the processor's fetch boundaries matters: in builds without the")
    add("alignment flags, any one of these three could come out up to a fifth slower or faster")
    add("than the others, and which one changed with the compiler and with unrelated edits.")
    add("Aligning every function and loop to 64 bytes takes that chance out of the comparison;")
    add("it is applied to every implementation alike. g++ aligns a loop that it enters in the")
    add("middle, as it does the visit loops, by `-falign-jumps` rather than `-falign-loops`, so")
    add("its builds are given both.")
    add("")
    if clang_per_visit:
        add(f"The same dispatch built with {compiler_version(clang_cxx)}, same flags and repetitions:")
        add("")
        add("| implementation | counting: ns per visit | ratio to virtual_loop | appending: ns per visit | ratio to virtual_loop |")
        add("|---|---:|---:|---:|---:|")
        for impl in IMPLS:
            if impl in clang_per_visit["counting"]:
                add("| " + " | ".join([impl] + timing_cells(clang_per_visit, impl)) + " |")
        add("")

    def table(prefix, unit, label, divide):
        rows = sorted(((int(k.split("/")[1].split("_")[0]), v) for k, v in med.items()
                       if k.startswith(prefix + "/")), key=lambda r: r[0])
        add(f"| {label} | {unit} |")
        add("|---:|---:|")
        for n, t in rows:
            add(f"| {n} | {t / (n if divide else 1):.1f} |")
        add("")

    add("## Building routers")
    add("")
    add("`add_destination` into a router that grows to N destinations, priorities rising so")
    add("that every addition sifts to the top (destruction not timed):")
    add("")
    table("add_destination", "ns per add", "N", True)
    add("Building a router with N destinations and a default, then destroying it:")
    add("")
    table("build_and_destroy", "ns per destination", "N", True)
    add("## Adding and removing")
    add("")
    add("One destination (or slot) added to a router (or signal) of 28 and removed again;")
    add("*just added* removes the one added in the same step, *oldest* the one added longest")
    add("ago. `lumo` finds the destination through its index of ids and takes it out of its heap")
    add("in O(log n); `lumo_ordered` finds it in its B+-tree and moves at most one leaf's entries, O(log n).")
    add("`lumo_concurrent` copies the path to the change in its tree of destinations and")
    add("publishes the new tree, O(log n), with no routing thread about.")
    add("")
    add("| implementation | just added: ns per add and remove | oldest: ns per add and remove |")
    add("|---|---:|---:|")
    for impl in ["lumo", "lumo_ordered", "lumo_concurrent", "signals2", "sigc"]:
        a = med.get(f"add_remove/{impl}")
        b = med.get(f"add_remove_oldest/{impl}")
        if a is not None:
            add(f"| {impl} | {a:.0f} | {b:.0f} |" if b is not None else f"| {impl} | {a:.0f} | |")
    add("")
    add("## Stopping early")
    add("")
    add("One element through 32 destinations, stopped by the one at position k:")
    add("")
    table("stopped_at", "ns per element", "k", False)

    scale = load_json(results_dir, "scale.json")
    if scale:
        scale_section(add, scale)
    small = load_json(results_dir, "small.json")
    if small:
        small_section(add, small)
        clang_small = load_json(results_dir, "small-clang.json") if clang_cxx else None
        if clang_small:
            add(f"The small routers built with {compiler_version(clang_cxx)}, same flags and repetitions:")
            add("")
            clang_med = medians(clang_small)
            small_range(add, clang_med, [k for k in SMALL_KINDS if f"small/{k}/2" in clang_med])

    thread_sections = []
    gcc_runs = load_runs(results_dir, "threads")
    if gcc_runs:
        thread_sections.append((compiler_version(cxx), thread_rates(gcc_runs)))
    clang_runs = load_runs(results_dir, "threads-clang") if clang_cxx else []
    if clang_runs:
        thread_sections.append((compiler_version(clang_cxx), thread_rates(clang_runs)))
    if thread_sections:
        add("## Routing from several threads")
        add("")
        add("Each thread routes the whole input, element by element, through the workload's 28")
        add("destinations and default; the destinations only read the word, so that they share")
        add("nothing between threads and the routers' own costs are what is measured. Figures are")
        add("millions of elements per second, summed over the threads, against wall-clock time;")
        add("the machine has " + str(ctx.get("num_cpus", "?")) + " CPUs. A whole run of the benchmark program can sit")
        add(f"in a slow spell of the machine, so it runs {len(gcc_runs or clang_runs)} times, each with interleaved")
        add("repetitions: the figures are medians over every repetition of every run, and the last")
        add("column gives each run's own median ratio.")
        add("")
        add("- `private_router`: each thread routes through a `lumo::router` of its own, sharing")
        add("  nothing: the limit for the machine.")
        add("- `concurrent_router`: every thread routes through one `lumo::concurrent_router`.")
        add("- `concurrent_router_changing`: the same, while a further thread adds a destination")
        add("  and removes it again every 100 microseconds (the measured interval is given).")
        add("- `concurrent_router_waking`: the control for the row above: the further thread only")
        add("  wakes up as often, changing nothing. With two routing threads on two CPUs, each")
        add("  wake-up takes a CPU from a routing thread; what this row loses against")
        add("  `concurrent_router` is the machine's cost of those wake-ups, and what")
        add("  `concurrent_router_changing` loses beyond it is the cost of the changes.")
        add("- `private_router_waking`: private routers under the same wake-ups, the limit for")
        add("  `concurrent_router_changing` on this machine.")
        add("- `shared_mutex_router`: one `lumo::router` behind a `std::shared_mutex`, locked shared")
        add("  for each element.")
        add("- `signals2`: one Boost.Signals2 signal (thread-safe by default) that every thread emits.")
        add("")
        for label, (rates, change, per_run) in thread_sections:
            add(f"Built with {label}:")
            add("")
            add("| implementation | 1 thread | 2 threads | 2 threads, ratio to private_router |"
                " microseconds per change | ratio in each run |")
            add("|---|---:|---:|---:|---:|---:|")
            limit = rates.get(("private_router", 2))
            for impl in THREAD_IMPLS:
                if (impl, 1) not in rates:
                    continue
                one, two = rates[(impl, 1)], rates.get((impl, 2))
                if not two:
                    add(f"| {impl} | {one / 1e6:.1f} | | | | |")
                    continue
                ratio = f"{two / limit:.2f}" if limit else ""
                us = change.get((impl, 2))
                each = " ".join(f"{run[(impl, 2)] / run[('private_router', 2)]:.2f}" for run in per_run
                                if (impl, 2) in run and ("private_router", 2) in run)
                add(f"| {impl} | {one / 1e6:.1f} | {two / 1e6:.1f} | {ratio} | {f'{us:.0f}' if us else ''} | {each} |")
            add("")
        add("![elements per second against threads](threads.svg)")
        add("")
        add("The chart shows the last table.")
        add("")

    add("## Compile cost")
    add("")
    add("A file that includes one header and nothing else, compiled with `-std=c++17 -O2 -c`")
    add("(median of five):")
    add("")
    add("| file includes | seconds | peak memory (MiB) |")
    add("|---|---:|---:|")
    labels = {"vector_string": "`<vector>` and `<string>`", "lumo_router": "`<lumo/router.hpp>`",
              "signals2": "`<boost/signals2.hpp>`", "sigc": "`<sigc++/sigc++.h>`"}
    for key, label in labels.items():
        if key in compile_cost:
            seconds, kb = compile_cost[key][:2]
            add(f"| {label} | {float(seconds):.2f} | {int(kb) / 1024:.0f} |")
    add("")

    with open(os.path.join(docs_dir, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(docs_dir, "benchmarks.dat"), "w") as f:
        f.write("implementation\tcounting\tappending\n")
        for impl in IMPLS:
            if impl in per_visit["counting"]:
                f.write(f"{impl}\t{per_visit['counting'][impl]:.4f}\t{per_visit['appending'].get(impl, 0):.4f}\n")
    if scale:
        write_scale_data(os.path.join(docs_dir, "scale.dat"), scale)
    if thread_sections:
        # The last build measured: clang++'s when there is one, where a
        # private router routes as fast as a hand-written loop, so that its
        # line is the machine's limit.
        label, (rates, _, _) = thread_sections[-1]
        impls = [i for i in THREAD_IMPLS if (i, 1) in rates]
        with open(os.path.join(docs_dir, "threads.dat"), "w") as f:
            compiler = "clang++" if "clang" in label else "g++"
            f.write(f"# title: Routing from several threads, {compiler} (median, higher is better)\n")
            f.write("threads\t" + "\t".join(impls) + "\n")
            for n in THREAD_COUNTS:
                f.write(f"{n}\t" + "\t".join(f"{rates.get((i, n), 0) / 1e6:.2f}" for i in impls) + "\n")


if __name__ == "__main__":
    main()
