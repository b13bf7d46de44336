"""A loopback relay between OPC UA clients and one server that stamps, on the system's
monotonic clock, where each client connection's time goes.

    python bench/opcua_relay.py SERVER_PORT

Prints "ready PORT" once it accepts clients on 127.0.0.1:PORT. Each connection is passed on
to 127.0.0.1:SERVER_PORT as whole messages; when it closes, one line is printed:

    ACCEPTED FIRST_READ LAST_READ_ANSWERED READ_REQUESTS READ_RESPONSES CLOSED SERVER_TURNS

in nanoseconds of time.monotonic_ns(): when the relay accepted the connection, when the first
Read request arrived, and just before the last Read response was passed on (so the client can
only go on after it), then when the connection closed and how long of it the server had the
turn: from each message's arrival here, as it is passed on, to the arrival of the next one the
server sent, in full. The rest of the connection's time is the client's. Read requests are only seen on unencrypted channels.
Stops when its stdin ends, once every open connection has closed.

Every message takes one more hop through this process, so a relayed call is slower than a
direct one; its parts add up to its own whole.
"""

import selectors
import socket
import struct
import sys
import time

HEADER = struct.Struct("<3scI")  # message type, chunk type, message size
READ_REQUEST, READ_RESPONSE = 631, 634  # binary encoding ids of the two services
# A service message: header, channel id, token id, sequence number, request id, then the
# type's node id; the four-byte form (0x01, namespace 0, uint16 id) for these ids.
TYPE_ID = struct.Struct("<BBH")
TYPE_ID_OFFSET = HEADER.size + 16


def service(message):
    """The binary encoding id of a service message, or None for any other message."""
    if message[:3] != b"MSG" or len(message) < TYPE_ID_OFFSET + TYPE_ID.size:
        return None
    form, namespace, number = TYPE_ID.unpack_from(message, TYPE_ID_OFFSET)
    return number if (form, namespace) == (1, 0) else None


def whole_messages(buffer):
    """Cuts the complete messages off the front of buffer; the rest stays in it."""
    messages = []
    while len(buffer) >= HEADER.size:
        size = HEADER.unpack_from(buffer)[2]
        if size < HEADER.size:
            raise ValueError(f"message of {size} bytes")
        if len(buffer) < size:
            break
        messages.append(bytes(buffer[:size]))
        del buffer[:size]
    return messages


class Connection:
    def __init__(self, client, server):
        self.client, self.server = client, server
        self.pending = {client: bytearray(), server: bytearray()}
        self.accepted = time.monotonic_ns()
        self.first_read = self.last_read_answered = 0
        self.requests = self.responses = 0
        self.passed = self.accepted  # when the last message was passed on
        self.server_turns = self.closed = 0

    def other(self, sock):
        return self.server if sock is self.client else self.client

    def pass_on(self, sock, data):
        buffer = self.pending[sock]
        buffer += data
        for message in whole_messages(buffer):
            now = time.monotonic_ns()
            if sock is self.server:
                self.server_turns += now - self.passed
            kind = service(message)
            if kind == READ_REQUEST and sock is self.client:
                self.requests += 1
                self.first_read = self.first_read or time.monotonic_ns()
            elif kind == READ_RESPONSE and sock is self.server:
                self.responses += 1
                self.last_read_answered = time.monotonic_ns()
            # stamped before sending: woken by it, the receiver may take this core at once
            self.passed = now
            self.other(sock).sendall(message)

    def report(self):
        return (
            f"{self.accepted} {self.first_read} {self.last_read_answered} "
            f"{self.requests} {self.responses} {self.closed} {self.server_turns}"
        )


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def main(server_port):
    # The connection to the server is made before the client's (and the next one once that
    # closes), so that making it is not timed as part of a call; the server waits for Hello.
    spare = connect(server_port)
    selector = selectors.DefaultSelector()
    listener = socket.create_server(("127.0.0.1", 0))
    selector.register(listener, selectors.EVENT_READ)
    selector.register(sys.stdin, selectors.EVENT_READ)
    connections = {}
    print(f"ready {listener.getsockname()[1]}", flush=True)
    stopping = False
    while not (stopping and not connections):
        for key, _ in selector.select():
            sock = key.fileobj
            if sock is sys.stdin:
                if not sys.stdin.readline():
                    stopping = True
                    selector.unregister(sys.stdin)
            elif sock is listener:
                client, _ = listener.accept()
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                connection = Connection(client, spare or connect(server_port))
                spare = None
                for s in (connection.client, connection.server):
                    selector.register(s, selectors.EVENT_READ)
                    connections[s] = connection
            elif sock in connections:  # not closed earlier in this round with its peer
                connection = connections[sock]
                try:
                    data = sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                if data:
                    connection.pass_on(sock, data)
                    continue
                connection.closed = time.monotonic_ns()
                for s in (connection.client, connection.server):
                    selector.unregister(s)
                    del connections[s]
                    s.close()
                print(connection.report(), flush=True)
                if spare is None and not stopping:
                    spare = connect(server_port)
    listener.close()
    if spare is not None:
        spare.close()


if __name__ == "__main__":
    main(int(sys.argv[1]))
