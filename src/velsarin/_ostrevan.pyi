"""C++ OPC UA ops for velsarin: importing the module registers opcua_ph_source with flenmor; it
is called through flenmor.call or a pipeline, not from here."""
