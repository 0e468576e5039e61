import sys


def handle_denormal(value):
    """A float that a PostgreSQL double column stores as given.

    Subnormal values lose precision on the way through the driver and the
    server, and some clients reject them, so they are stored as 0.0.
    """
    value = float(value)
    if value != 0.0 and abs(value) < sys.float_info.min:
        return 0.0
    return value
