#!/usr/bin/env python3
"""Times perft here against stockfish's `go perft` (and, if node and npm are
present, chess.js's perft) on the same positions, in one run, and prints the
medians and ratios.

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
]


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def ours(build, runs):
    """Medians from chess-bench, bulk counting and every leaf made (seconds)."""
    out = subprocess.run(
        [os.path.join(build, "chess-bench"), "--benchmark_filter=BM_Perft",
         f"--benchmark_repetitions={runs}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"]  # BM_Perft/start_d5, BM_PerftFull/kiwipete_d4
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
    mine = ours(args.build, args.runs)
    sf = stockfish(args.runs)
    js = None if args.no_chessjs else chessjs(max(1, min(args.runs, 3)))
    for name, fen, depth, nodes in POSITIONS:
        bulk = mine[f"BM_Perft/{name}_d{depth}"]
        full = mine[f"BM_PerftFull/{name}_d{depth}"]
        line = f"{name} depth {depth} ({nodes} nodes): bulk {bulk * 1e3:.0f} ms, full {full * 1e3:.0f} ms"
        if sf:
            line += f"; stockfish {sf[name] * 1e3:.1f} ms (bulk is {bulk / sf[name]:.1f}x its time)"
        if js:
            line += f"; chess.js {js[name] * 1e3:.0f} ms (full is {js[name] / full:.1f}x faster)"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
