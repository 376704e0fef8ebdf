"""A name server on 127.0.0.1:53 for a test's own network namespace.

Each argument is NAME=A1,A2[:drop-aaaa]: an A query for NAME is answered with
those addresses in that order; its AAAA query gets an empty answer, or with
":drop-aaaa" none at all, as some routers and VPN resolvers do. Any other
name does not exist. Prints "ready" once it listens.
"""
import socket
import struct
import sys

A, AAAA = 1, 28

names = {}
for arg in sys.argv[1:]:
    name, _, rest = arg.partition('=')
    addresses, _, mode = rest.partition(':')
    names[name.lower()] = (addresses.split(','), mode == 'drop-aaaa')

server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(('127.0.0.1', 53))
print('ready', flush=True)

while True:
    query, peer = server.recvfrom(512)
    if len(query) < 17:
        continue
    query_id, = struct.unpack('!H', query[:2])
    pos, labels = 12, []
    while pos < len(query) and query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode('ascii', 'replace'))
        pos += 1 + query[pos]
    question = query[12:pos + 5]
    qtype, = struct.unpack('!H', query[pos + 1:pos + 3])
    entry = names.get('.'.join(labels).lower())
    if entry is not None and qtype == AAAA and entry[1]:
        continue
    records = entry[0] if entry is not None and qtype == A else []
    answers = b''.join(b'\xc0\x0c' + struct.pack('!HHIH', A, 1, 60, 4) + socket.inet_aton(a) for a in records)
    # A response, recursion desired and available; rcode 3: no such name.
    flags = 0x8180 | (0 if entry is not None else 3)
    header = struct.pack('!HHHHHH', query_id, flags, 1, len(records), 0, 0)
    server.sendto(header + question + answers, peer)
