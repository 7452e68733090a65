"""vexalo_alg: quantum algorithms on the pyvexalo3 state-vector simulator."""
