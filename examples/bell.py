"""A Bell pair on the CPU state-vector simulator: exact probabilities and sampled counts."""
from pyvexalo3.core import CNOT, CPUQVM, H, QProg, measure

prog = QProg(2)
prog << H(0) << CNOT(0, 1)

machine = CPUQVM()
machine.run(prog, 1)
print("exact:", machine.result().get_prob_dict())

prog << measure([0, 1], [0, 1])
machine.run(prog, shots=1000)
print("counts:", machine.result().get_counts())
