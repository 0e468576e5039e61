import secrets
import string

ALPHABET = string.ascii_letters + string.digits


def randstring(length):
    """Random text of `length` characters from the system's secure source."""
    return "".join(secrets.choice(ALPHABET) for _ in range(length))
