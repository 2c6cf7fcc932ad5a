#!/usr/bin/python3
"""Files for the test bed's scenarios, made and read independently of the program.

  kelto_files.py voice-card OUT.hex BLOCK   a voice-card image of four blocks of BLOCK
                                            bytes as Intel HEX; prints the image in hex
  kelto_files.py hex-image FILE.hex         prints the bytes of a HEX file from address 0
                                            (gaps as FF) in hex
  kelto_files.py rename-dumps SRC DST TEXT  copies every patch dump of SRC into DST with
                                            its name changed to TEXT and its place (A00 ...)
                                            as the file's name; SRC is a folder of dumps or
                                            the gadget's STATE file (what the Kelto holds)
  kelto_files.py differ STATE FOLDER        names each file of FOLDER ("A05 ...syx") whose
                                            bytes are not the dump the gadget's STATE file
                                            has at that place; exits 1 if one differs
"""
import os
import sys

DUMP_SIZE = 295  # F0 7D 00 7F kind slot, 16 name characters and 128 parameters as nibble pairs, F7


def write_hex(path, image):
    with open(path, "w") as f:
        for a in range(0, len(image), 16):
            chunk = image[a:a + 16]
            record = bytes([len(chunk), a >> 8, a & 0xFF, 0]) + chunk
            f.write(":" + record.hex().upper() + "%02X\n" % (-sum(record) & 0xFF))
        f.write(":00000001FF\n")


def read_hex(path):
    data = {}
    base = 0
    for line in open(path):
        line = line.strip()
        if not line.startswith(":"):
            continue
        record = bytes.fromhex(line[1:])
        count, address, kind = record[0], (record[1] << 8) | record[2], record[3]
        if kind == 0:
            for i in range(count):
                data[base + address + i] = record[4 + i]
        elif kind == 4:
            base = ((record[4] << 8) | record[5]) << 16
        elif kind == 2:
            base = ((record[4] << 8) | record[5]) << 4
    size = max(data) + 1 if data else 0
    return bytes(data.get(i, 0xFF) for i in range(size))


def voice_card(path, block):
    size = 4 * block
    image = bytearray((i * 5 + 1) & 0x7F for i in range(size))
    header = b"KeltoVC2" + bytes([1, 10, 0, 0, 0]) + size.to_bytes(4, "little") + block.to_bytes(2, "little") + b"\0"
    image[4:4 + len(header)] = header
    write_hex(path, bytes(image))
    print(image.hex())


def held_dumps(state):
    """What the gadget's STATE file says the Kelto holds: {"A05": dump, ...}."""
    held = {}
    for line in open(state, encoding="utf-8", errors="replace"):
        key, _, value = line.rstrip("\n").partition(" ")
        if key.startswith("patch_") and key.endswith("_dump"):
            held[key[6:9]] = bytes.fromhex(value)
    return held


def rename_dumps(source, target, text):
    os.makedirs(target, exist_ok=True)
    name = text.encode("ascii")[:16].ljust(16, b"\0")
    if os.path.isdir(source):
        dumps = (open(os.path.join(source, entry), "rb").read() for entry in sorted(os.listdir(source)))
    else:
        dumps = held_dumps(source).values()
    for dump in dumps:
        dump = bytearray(dump)
        if len(dump) != DUMP_SIZE:
            continue
        place = "%c%02d" % (ord("A") + dump[4] - 0x40, dump[5])
        for i, c in enumerate(name):
            dump[6 + 2 * i] = c >> 4
            dump[7 + 2 * i] = c & 0x0F
        open(os.path.join(target, place + " " + text + ".syx"), "wb").write(dump)


def differ(state, folder):
    held = held_dumps(state)
    different = [entry for entry in sorted(os.listdir(folder))
                 if open(os.path.join(folder, entry), "rb").read() != held.get(entry[:3])]
    for entry in different:
        print(entry)
    return 1 if different else 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "voice-card":
        voice_card(sys.argv[2], int(sys.argv[3]))
    elif command == "hex-image":
        print(read_hex(sys.argv[2]).hex())
    elif command == "rename-dumps":
        rename_dumps(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "differ":
        sys.exit(differ(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
