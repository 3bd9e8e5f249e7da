"""ostrel: statistical modelling tools."""
