"""Reading the schema the migrations produced, for table-driven checks."""
from django.db import connection


def columns(table):
    """{column: (type, nullable)} with type like 'varchar(30)', 'integer', 'inet'."""
    with connection.cursor() as cursor:
        cursor.execute(
            """
            SELECT column_name, data_type, character_maximum_length, is_nullable
            FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position
            """,
            [table],
        )
        out = {}
        for name, dtype, length, nullable in cursor.fetchall():
            short = {
                "character varying": "varchar",
                "timestamp with time zone": "timestamptz",
                "double precision": "float",
            }.get(dtype, dtype)
            if length:
                short = "%s(%d)" % (short, length)
            out[name] = (short, nullable == "YES")
        return out


def column_order(table):
    return list(columns(table))


def unique_columns(table):
    """Columns that carry a single-column unique or primary-key constraint."""
    with connection.cursor() as cursor:
        cursor.execute(
            """
            SELECT kcu.column_name
            FROM information_schema.table_constraints tc
            JOIN information_schema.key_column_usage kcu
              ON tc.constraint_name = kcu.constraint_name AND tc.table_name = kcu.table_name
            WHERE tc.table_name = %s AND tc.constraint_type IN ('UNIQUE', 'PRIMARY KEY')
              AND (SELECT count(*) FROM information_schema.key_column_usage k2
                   WHERE k2.constraint_name = tc.constraint_name) = 1
            """,
            [table],
        )
        return {row[0] for row in cursor.fetchall()}
