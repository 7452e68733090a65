"""Timing helper shared by the benchmark scripts."""
import time


def tmin(f, reps=3):
    """Best wall time of `reps` calls of f (seconds)."""
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best
