#!/usr/bin/env python3
"""A TLS listener for the Windows tests under Wine: completes handshakes on ADDRESS:443 with the
given certificate and closes each connection after it; says nothing else. Ends when its parent
kills it. Usage: tls_listener.py ADDRESS CERT KEY"""
import socket
import ssl
import sys
import threading

address, cert, key = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, 443))
listener.listen(64)
print("ready", flush=True)


def serve(conn):
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(5)
            tls.recv(1)  # until the client goes
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


while True:
    conn, _ = listener.accept()
    conn.settimeout(5)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
