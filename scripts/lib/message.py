"""A CGI response or an HTTP message in its two parts: the header block,
and the body after the empty line that ends it."""


def split(data):
    """(header block, body) of data; ValueError if no empty line ends a
    header block."""
    end = data.index(b"\r\n\r\n")
    return data[:end], data[end + 4:]
