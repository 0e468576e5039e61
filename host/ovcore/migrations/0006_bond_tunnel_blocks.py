"""Stored tunnel subnets counted per block of 1024 pairs, kept by the
database itself so that the allocator's first-fit search can skip full blocks
instead of walking every stored subnet.

Each statement that writes bonds adds its net change as a row of its own
transaction (no two transactions write the same row, so saves never wait on
each other here); the allocator folds committed rows into the transaction-0
row of each block. A block's count is the sum of its rows.
"""
from django.db import migrations

TABLE = "ovcore_bond_tunnel_blocks"

FORWARD = """
CREATE TABLE {t} (
    block bigint NOT NULL,
    xact bigint NOT NULL,
    stored integer NOT NULL,
    odd integer NOT NULL,
    PRIMARY KEY (block, xact)
);
CREATE INDEX {t}_unfolded ON {t} (xact) WHERE xact <> 0;

CREATE FUNCTION {t}_add(added bigint[], removed bigint[]) RETURNS void LANGUAGE sql AS $$
    INSERT INTO {t} (block, xact, stored, odd)
    SELECT a / 2048, txid_current(), sum(s), coalesce(sum(s) FILTER (WHERE a % 2 = 1), 0)
    FROM (SELECT a, 1 AS s FROM unnest(added) a UNION ALL SELECT a, -1 FROM unnest(removed) a) c
    GROUP BY a / 2048
    HAVING sum(s) <> 0 OR coalesce(sum(s) FILTER (WHERE a % 2 = 1), 0) <> 0
    ON CONFLICT (block, xact) DO UPDATE
    SET stored = {t}.stored + EXCLUDED.stored, odd = {t}.odd + EXCLUDED.odd
$$;

CREATE FUNCTION {t}_count() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        DELETE FROM {t};
        RETURN NULL;
    END IF;
    -- Only IPv4 values are tunnel subnets; anything else is left to the
    -- allocator's own checks. An update that keeps the subnet writes nothing.
    IF TG_OP = 'INSERT' THEN
        PERFORM {t}_add(ARRAY(SELECT n.tunnel_subnet - '0.0.0.0'::inet FROM new_rows n
                              WHERE family(n.tunnel_subnet) = 4), '{{}}');
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM {t}_add('{{}}', ARRAY(SELECT o.tunnel_subnet - '0.0.0.0'::inet FROM old_rows o
                                    WHERE family(o.tunnel_subnet) = 4));
    ELSE
        PERFORM {t}_add(ARRAY(SELECT n.tunnel_subnet - '0.0.0.0'::inet FROM new_rows n
                              WHERE family(n.tunnel_subnet) = 4),
                        ARRAY(SELECT o.tunnel_subnet - '0.0.0.0'::inet FROM old_rows o
                              WHERE family(o.tunnel_subnet) = 4));
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER {t}_insert AFTER INSERT ON ovcore_bond REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION {t}_count();
CREATE TRIGGER {t}_update AFTER UPDATE ON ovcore_bond REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION {t}_count();
CREATE TRIGGER {t}_delete AFTER DELETE ON ovcore_bond REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION {t}_count();
CREATE TRIGGER {t}_truncate AFTER TRUNCATE ON ovcore_bond
    FOR EACH STATEMENT EXECUTE FUNCTION {t}_count();

INSERT INTO {t} (block, xact, stored, odd)
SELECT (tunnel_subnet - '0.0.0.0'::inet) / 2048, 0, count(*),
       count(*) FILTER (WHERE (tunnel_subnet - '0.0.0.0'::inet) % 2 = 1)
FROM ovcore_bond WHERE family(tunnel_subnet) = 4 GROUP BY 1;
""".format(t=TABLE)

BACKWARD = """
DROP TRIGGER {t}_insert ON ovcore_bond;
DROP TRIGGER {t}_update ON ovcore_bond;
DROP TRIGGER {t}_delete ON ovcore_bond;
DROP TRIGGER {t}_truncate ON ovcore_bond;
DROP FUNCTION {t}_count();
DROP FUNCTION {t}_add(bigint[], bigint[]);
DROP TABLE {t};
""".format(t=TABLE)


class Migration(migrations.Migration):

    dependencies = [
        ("ovcore", "0005_private_wan_rules_mesh_plan"),
    ]

    operations = [migrations.RunSQL(FORWARD, BACKWARD)]
