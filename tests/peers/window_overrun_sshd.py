#!/usr/bin/python3
"""An SSH server that ignores the receive window its client offers.

No real server sends past the window, so this one stands in for a broken or
hostile peer: it accepts one connection (any public key), and once the client
asks for a shell or a command it sends TOTAL bytes of channel data without
waiting for window adjustments. It prints its port when it listens, and on
exit how much the client took before it hung up.

Usage: window_overrun_sshd.py HOST_KEY TOTAL
"""
import socket
import sys
import threading

import paramiko

CHUNK = 32 * 1024  # one packet's worth, under any client's maximum packet size


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.started = threading.Event()

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED_OPEN

    def check_channel_pty_request(self, *args):
        return True

    def check_channel_window_change_request(self, *args):
        return True

    def check_channel_env_request(self, *args):
        return True

    def check_channel_shell_request(self, channel):
        self.started.set()
        return True

    def check_channel_exec_request(self, channel, command):
        self.started.set()
        return True


def main():
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    total = int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    listener.close()
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    server = Server()
    transport.start_server(server=server)
    channel = transport.accept(30)
    sent = 0
    if channel is not None and server.started.wait(30):
        # The one change to an honest server: the window never holds a send back.
        channel._wait_for_send_window = lambda size: min(size, CHUNK)
        chunk = b"x" * CHUNK
        try:
            while sent < total and transport.is_active():
                sent += channel.send(chunk)
        except (OSError, EOFError, paramiko.SSHException):
            pass
    print("sent", sent, "of", total, flush=True)
    transport.close()


if __name__ == "__main__":
    main()
