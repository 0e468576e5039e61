// The managed-mesh groups of an aggregator: for every managed-mesh space it
// takes part in, the aggregators of each routing group that take part too.
// One statement answers it for all spaces, so the mesh interfaces of every
// space are built without asking about the other aggregators one by one.
#include "aggregator.hpp"

namespace aggregator {

namespace {

// The aggregator's id is bound by the driver (%(id)s), never written into
// the text.
//
// Each tie is its own EXISTS probe of one table through its (aggregator,
// space) index, so nothing is joined before it is tested: ORed over joins,
// the ties multiply into bonds x interfaces x protocol rows per aggregator,
// and the planner, taking a set-returning wrapper for a hundred rows, costs
// that high enough to compile the statement for a second on every call.
// The groups are the array itself as JSON ('[]' when there is none), in
// routing-group order, and the spaces in id order, which the joined form
// left to its plan.
constexpr const char* kManagedMeshGroups = R"SQL(
SELECT
    ovcore_space.id,
    ovcore_space.key,
    to_json(array (
        SELECT json_build_object(
            'routinggroup_id', ovcore_routinggroup.id,
            'aggregator_ids', ARRAY_AGG(DISTINCT ovnode_aggregator.node_ptr_id),
            'aggregator_ips', ARRAY_AGG(DISTINCT ovnode_aggregator.ip)
        )
        FROM ovcore_routinggroup
            INNER JOIN ovnode_aggregator ON (ovcore_routinggroup.id = ovnode_aggregator.routing_group_id)
        WHERE
            NOT (ovcore_routinggroup.archived = True)
            AND (
                EXISTS (SELECT 1 FROM ovcore_bond
                        WHERE ovcore_bond.current_aggregator_id = ovnode_aggregator.node_ptr_id
                            AND ovcore_bond.space_id = ovcore_space.id)
                OR EXISTS (SELECT 1 FROM ovcore_bond
                           WHERE ovcore_bond.secondary_aggregator_id = ovnode_aggregator.node_ptr_id
                               AND ovcore_bond.space_id = ovcore_space.id)
                OR EXISTS (SELECT 1 FROM ovcore_interface
                           WHERE ovcore_interface.node_id = ovnode_aggregator.node_ptr_id
                               AND ovcore_interface.space_id = ovcore_space.id)
                OR EXISTS (SELECT 1 FROM dynamic_routing_aggregatorprotocol
                           WHERE dynamic_routing_aggregatorprotocol.aggregator_id = ovnode_aggregator.node_ptr_id
                               AND dynamic_routing_aggregatorprotocol.space_id = ovcore_space.id)
            )
        GROUP BY ovcore_routinggroup.id
        ORDER BY ovcore_routinggroup.id
    ))::jsonb
FROM ovcore_space
INNER JOIN ovcore_meshplan ON
    (ovcore_space.private_wan_id = ovcore_meshplan.id)
WHERE
    ovcore_meshplan.enabled = True AND
    ovcore_meshplan.mode = 'managed_mesh' AND
    (
        EXISTS (SELECT 1 FROM ovcore_bond
                WHERE ovcore_bond.current_aggregator_id = %(id)s AND ovcore_bond.space_id = ovcore_space.id)
        OR EXISTS (SELECT 1 FROM ovcore_interface
                   INNER JOIN ovnode_aggregator ON (ovcore_interface.node_id = ovnode_aggregator.node_ptr_id)
                   WHERE ovnode_aggregator.node_ptr_id = %(id)s AND ovcore_interface.space_id = ovcore_space.id)
        OR EXISTS (SELECT 1 FROM dynamic_routing_aggregatorprotocol
                   WHERE dynamic_routing_aggregatorprotocol.aggregator_id = %(id)s
                       AND dynamic_routing_aggregatorprotocol.space_id = ovcore_space.id)
    )
ORDER BY ovcore_space.id
;
)SQL";

}  // namespace

py::object get_space_managed_mesh_aggregator_groups(py::handle self) {
    py::object cursor = global("connection").attr("cursor"_n)();
    return ov::with(cursor, [&]() -> py::object {
        py::dict params;
        params["id"] = self.attr("id"_n);
        cursor.attr("execute"_n)(kManagedMeshGroups, params);
        py::list rows = cursor.attr("fetchall"_n)();
        // Django hands jsonb columns of raw queries over as text (its JSON
        // fields decode them themselves); callers get the groups decoded.
        py::handle loads = ov::name("json", "loads");
        for (size_t i = 0; i < rows.size(); ++i) {
            py::tuple row = rows[i];
            if (!py::isinstance<py::str>(row[2])) continue;
            rows[i] = py::make_tuple(row[0], row[1], loads(row[2]));
        }
        return rows;
    });
}

}  // namespace aggregator
