"""Runs one worker function in a separate process against a given database.

    python3 run.py DBNAME module:function [args...]

The function's return value is printed as JSON on the last line.
"""
import importlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "host"), os.path.join(HERE, "..")]


def main():
    os.environ["PGDATABASE"] = sys.argv[1]
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
    import django

    django.setup()
    module, func = sys.argv[2].split(":")
    result = getattr(importlib.import_module(module), func)(*sys.argv[3:])
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
