"""Test-wide settings: plots are drawn headless."""
import os

os.environ.setdefault("MPLBACKEND", "Agg")
