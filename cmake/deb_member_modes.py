"""Gives each member of a .deb (an ar archive) mode 0644, as dpkg-deb
writes them: CPack takes the modes of the files it wrote, which follow the
umask of whoever builds. Usage: deb_member_modes.py DEB..."""

import sys

HEADER = 60  # an ar member's header: name, time, owner, group, mode, size


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as file:
            data = bytearray(file.read())
        if data[:8] != b"!<arch>\n":
            sys.exit(f"{path}: not an ar archive")
        at = 8
        while at < len(data):
            size = int(data[at + 48:at + 58])
            data[at + 40:at + 48] = b"100644  "
            at += HEADER + size + size % 2
        with open(path, "wb") as file:
            file.write(data)


if __name__ == "__main__":
    main()
