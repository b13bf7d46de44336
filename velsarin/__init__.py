"""velsarin: acquiring, windowing, averaging and storing measurement signals.

The native ops live in the extension modules velsarin._melquerin (windows, averages, CSV),
velsarin._drovakis (DuckDB checkpoints and SQL) and velsarin._ostrevan (OPC UA pH meter);
importing one registers its ops with the flenmor host.
"""
