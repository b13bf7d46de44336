"""C++ signal ops for velsarin: importing the module registers fifo_window_buffer, average and
csv_sink with flenmor; they are called through flenmor.call or a pipeline, not from here."""
