"""ostrel: statistical modelling tools."""

__version__ = "0.1.0.dev0"
