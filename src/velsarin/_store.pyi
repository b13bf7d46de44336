"""C++ DuckDB ops for velsarin on stores kept open: importing the module registers
store_checkpoint, store_sql and store_close with flenmor; what a Python caller touches of the
stores the process holds open is below."""

def close_all() -> int:
    """Closes every store this process holds open; returns how many were open."""

def open_stores() -> list[str]:
    """The duckdb_path of each store this process holds open, in the order opened."""

def open_ahead(duckdb_path: str, lake_data_path: str = "") -> None:
    """Opens the store that store_checkpoint and store_sql would open for duckdb_path, unless
    open, without writing to it; raises as they would when it cannot be opened."""

def password_problem(path: str) -> str | None:
    """Why the store ops would refuse path as holding a password (the message without the op's
    name), or None when it holds none."""

def lake_data_path(path: str) -> str | None:
    """The data folder that the catalog of the DuckLake at path holds, as it holds it; None
    when there is no lake there yet."""
