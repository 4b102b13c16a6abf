#!/usr/bin/env python3
"""Times perft here (the rules engine's, and the levels' own move generator's)
against stockfish's `go perft` (and, if node and npm are present, chess.js's
perft) on the same positions, in one run, and prints the medians and ratios.
Ours and stockfish's runs alternate, so that a change in the machine's load
falls on both.

usage: bench/perft_compare.py BUILD_DIR [--runs N] [--no-chessjs]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

POSITIONS = [
    ("start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 5, 4865609),
    ("kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4, 4085603),
    ("endgame", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6, 11030083),
]


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def ours(build, runs):
    """Medians from chess-bench, bulk counting and every leaf made (seconds)."""
    out = subprocess.run(
        [os.path.join(build, "chess-bench"), "--benchmark_filter=BM_Perft|BM_FastPerft",
         f"--benchmark_repetitions={runs}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" or (runs == 1 and b.get("run_type") == "iteration"):
            name = b["run_name"]  # BM_Perft/start_d5, BM_PerftFull/kiwipete_d4, BM_FastPerft/...
            result[name] = b["real_time"] / 1e3  # ms -> s
    return result


def stockfish(runs):
    exe = shutil.which("stockfish") or "/usr/games/stockfish"
    if not os.path.exists(exe):
        return None
    sf = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(s):
        sf.stdin.write(s + "\n")
        sf.stdin.flush()

    def wait(prefix):
        while True:
            line = sf.stdout.readline()
            if not line:
                raise RuntimeError("stockfish ended")
            if line.startswith(prefix):
                return line

    send("uci")
    wait("uciok")
    result = {}
    for name, fen, depth, nodes in POSITIONS:
        times = []
        for _ in range(runs):
            send("position fen " + fen)
            send("isready")
            wait("readyok")
            t = time.perf_counter()
            send(f"go perft {depth}")
            line = wait("Nodes searched")
            times.append(time.perf_counter() - t)
            assert int(line.split(":")[1]) == nodes, line
        result[name] = median(times)
    send("quit")
    return result


def chessjs(runs):
    if not (shutil.which("node") and shutil.which("npm")):
        return None
    d = tempfile.mkdtemp(prefix="perft-chessjs-")
    try:
        subprocess.run(["npm", "install", "--silent", "--prefix", d, "chess.js@1"], check=True,
                       capture_output=True)
        script = os.path.join(d, "perft.mjs")
        with open(script, "w") as f:
            f.write("import { Chess } from 'chess.js';\n"
                    "const [fen, depth, runs] = [process.argv[2], +process.argv[3], +process.argv[4]];\n"
                    "const ts = [];\n"
                    "for (let i = 0; i < runs; i++) { const t = performance.now();"
                    " new Chess(fen).perft(depth); ts.push((performance.now() - t) / 1e3); }\n"
                    "console.log(JSON.stringify(ts));\n")
        result = {}
        for name, fen, depth, _ in POSITIONS:
            out = subprocess.run(["node", script, fen, str(depth), str(runs)], check=True,
                                 capture_output=True, text=True, cwd=d).stdout
            result[name] = median(json.loads(out))
        return result
    except subprocess.CalledProcessError:
        return None
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-chessjs", action="store_true")
    args = ap.parse_args()
    # Alternate: one run of ours, one of stockfish's, and again.
    mine_runs, sf_runs = [], []
    for _ in range(args.runs):
        mine_runs.append(ours(args.build, 1))
        sf_runs.append(stockfish(1))
    mine = {k: median([r[k] for r in mine_runs]) for k in mine_runs[0]}
    sf = None if sf_runs[0] is None else {k: median([r[k] for r in sf_runs]) for k in sf_runs[0]}
    js = None if args.no_chessjs else chessjs(max(1, min(args.runs, 3)))
    for name, fen, depth, nodes in POSITIONS:
        bulk = mine[f"BM_Perft/{name}_d{depth}"]
        full = mine[f"BM_PerftFull/{name}_d{depth}"]
        line = f"{name} depth {depth} ({nodes} nodes): bulk {bulk * 1e3:.0f} ms, full {full * 1e3:.0f} ms"
        fast = mine.get(f"BM_FastPerft/{name}_d{depth}")
        if fast:
            line += f", levels' generator {fast * 1e3:.0f} ms"
        if sf:
            line += f"; stockfish {sf[name] * 1e3:.1f} ms (bulk is {bulk / sf[name]:.1f}x its time"
            if fast:
                line += f", the levels' {fast / sf[name]:.2f}x"
            line += ")"
        if js:
            line += f"; chess.js {js[name] * 1e3:.0f} ms (full is {js[name] / full:.1f}x faster)"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
