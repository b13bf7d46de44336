"""C++ DuckDB ops for velsarin: importing the module registers duckdb_checkpoint_cpp and
duckdb_sql_cpp with flenmor; they are called through flenmor.call or a pipeline, not from here."""
