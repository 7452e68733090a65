"""Solve a small QUBO three ways: brute force, QAOA and Grover adaptive search."""
import numpy as np
import sympy as sp

from vexalo_alg.QUBO import QUBO_GAS_fennet, QUBO_QAOA, QuadraticBinary

np.random.seed(7)
x0, x1, x2, x3 = sp.symbols("x0 x1 x2 x3")
problem = 2 * x0 * x1 - 3 * x1 * x2 + x2 * x3 - x0 + 2 * x3 - x1

print("brute force (assignments, minimum):", QuadraticBinary(problem).qubobytraversal())

result = QUBO_QAOA(problem).run(layer=3)
best = list(result.items())[:3]
print("QAOA, three most probable assignments (x0 x1 x2 x3 : probability):")
for key, prob in best:
    print("  ", key, round(prob, 4))

xs, value = QUBO_GAS_fennet(problem).run()
print("Grover adaptive search (assignments, minimum):", xs, value)
