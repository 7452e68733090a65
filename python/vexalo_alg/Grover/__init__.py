"""Grover search, iteration analysis and Grover adaptive search."""
from .Searix import *  # noqa: F401,F403
