// The statements that follow the rows, each about one table: deferred defaults, column settings,
// attached partitions, indexes, extended statistics, foreign keys and NOT VALID constraints,
// triggers with their state, rules, row-level security and policies; last, the database's event
// triggers. Built after the rows, they cost less than while loading and do not depend on the
// rows' order.
#include "dump/dump_internal.h"

namespace {

// Returns what cat_qualified returns, where nonzero means failure, so it can stand as a link in
// the || chains below.
int put_table(const catalog *cat, const cat_relation *rel, dump_text *out) {
    return cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out);
}

// ALTER TABLE [ONLY] name, then rest.
int alter_table(const catalog *cat, const cat_relation *rel, bool only, dump_text *out) {
    // The || chain writes from left to right and stops at the first nonzero result, so the text
    // keeps its order and any failure comes back as 1, whatever code the callee gave. No space
    // follows the name: rest must begin with its own.
    return text_puts(out, only ? "ALTER TABLE ONLY " : "ALTER TABLE ") || put_table(cat, rel, out);
}

// Only the column name goes through text_ident; what, value and tail are written as they stand, so
// callers supply the spaces and the closing semicolon. " SET STATISTICS ", "500" and ";\n" make a
// whole statement, while an empty value and tail leave it open for a longer expression. ONLY keeps
// the setting from spreading to child tables.
int alter_column(const catalog *cat, const cat_relation *rel, const cat_column *c, const char *what,
                 const char *value, const char *tail, dump_text *out) {
    return alter_table(cat, rel, true, out) || text_puts(out, " ALTER COLUMN ") ||
           text_ident(out, cat_text(cat, c->name)) || text_puts(out, what) ||
           text_puts(out, value) || text_puts(out, tail);
}

// A relation's columns lie side by side in cat->columns from first_column on. One column may yield
// several statements, and rc is tested before each so that nothing is written after a failure.
int emit_table_alter(const catalog *cat, const cat_relation *rel, dump_text *out) {
    // True for a child by plain inheritance; a partition has a parent too but is left out here.
    const bool child = rel->parent_count > 0 && !rel->partition;
    int rc = 0;
    for (int32_t k = 0; rc == 0 && k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        // Concerns columns held only through inheritance, whose default may differ from the
        // parent's. For a generated column the server refuses SET DEFAULT, so those are passed
        // over.
        if (child && !c->local && c->def && !c->generated)
            rc = alter_column(cat, rel, c, " SET DEFAULT ", "", "", out) ||
                 text_puts(out, cat_text(cat, c->def)) || text_puts(out, ";\n");
        if (rc == 0 && child && !c->local && c->notnull)
            rc = alter_column(cat, rel, c, " SET NOT NULL", "", ";\n", out);
        // Zero means there is no storage setting to write; any letter other than p, e and m comes
        // out as EXTENDED.
        if (rc == 0 && c->storage) {
            const char *kind = c->storage == 'p'   ? "PLAIN"
                               : c->storage == 'e' ? "EXTERNAL"
                               : c->storage == 'm' ? "MAIN"
                                                  : "EXTENDED";
            rc = alter_column(cat, rel, c, " SET STORAGE ", kind, ";\n", out);
        }
        // A negative target writes nothing, but 0 is a real setting, which turns statistics off
        // for the column, and must be written.
        if (rc == 0 && c->stattarget >= 0) {
            char num[16];
            snprintf(num, sizeof num, "%d", int(c->stattarget));
            rc = alter_column(cat, rel, c, " SET STATISTICS ", num, ";\n", out);
        }
        // The test is on the first character of the text, since an empty list would give SET (),
        // which is not valid. A text of n_distinct=5 becomes SET (n_distinct=5).
        if (rc == 0 && cat_text(cat, c->options)[0])
            rc = alter_column(cat, rel, c, " SET (", cat_text(cat, c->options), ");\n", out);
        if (rc == 0 && c->compression)
            rc = alter_column(cat, rel, c, " SET COMPRESSION ",
                              c->compression == 'l' ? "lz4" : "pglz", ";\n", out);
    }
    // An identity that rests on an index is written by emit_index instead, because that statement
    // names the index and can run only once it exists.
    if (rc == 0 && (rel->replident == 'f' || rel->replident == 'n'))
        rc = alter_table(cat, rel, true, out) ||
             text_puts(out, rel->replident == 'f' ? " REPLICA IDENTITY FULL;\n"
                                                  : " REPLICA IDENTITY NOTHING;\n");
    return rc;
}

// Takes a column, not a relation, and finds the table through rel_oid. c->def must be set, as the
// expression is written without a test.
int emit_default(const catalog *cat, const cat_column *c, dump_text *out) {
    return alter_column(cat, cat_relation_of(cat, c->rel_oid), c, " SET DEFAULT ", "", "", out) ||
           text_puts(out, cat_text(cat, c->def)) || text_puts(out, ";\n");
}

// A partition has exactly one parent, so parents[0] is enough. The bound text has to be the whole
// clause, as in ALTER TABLE s.p ATTACH PARTITION s.p1 FOR VALUES IN (1).
int emit_attach(const catalog *cat, const cat_relation *rel, dump_text *out) {
    const cat_relation *parent = cat_relation_of(cat, rel->parents[0]);
    return alter_table(cat, parent, false, out) || text_puts(out, " ATTACH PARTITION ") ||
           put_table(cat, rel, out) || text_puts(out, " ") ||
           text_puts(out, cat_text(cat, rel->bound)) ||
           text_puts(out, ";\n");
}

// An index that belongs to a constraint is created by ADD CONSTRAINT, so its own definition is
// skipped, yet the CLUSTER and REPLICA IDENTITY lines are still written. For such an index the
// constraint's statement has to run first, since both lines refer to the index by name.
int emit_index(const catalog *cat, const cat_index *x, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
    int rc = 0;
    if (!x->of_constraint) rc = text_puts(out, cat_text(cat, x->def)) || text_puts(out, ";\n");
    if (rc == 0 && x->clustered)
        rc = alter_table(cat, rel, false, out) || text_puts(out, " CLUSTER ON ") ||
             text_ident(out, cat_text(cat, x->name)) || text_puts(out, ";\n");
    if (rc == 0 && x->replident)
        rc = alter_table(cat, rel, true, out) || text_puts(out, " REPLICA IDENTITY USING INDEX ") ||
             text_ident(out, cat_text(cat, x->name)) || text_puts(out, ";\n");
    return rc;
}

// An index lives in its table's schema, so both names are qualified through their tables, which
// may be in different schemas. parent_oid must be present in index_map, because the result is used
// directly as a position.
int emit_index_attach(const catalog *cat, const cat_index *x, dump_text *out) {
    const cat_index *parent =
        &cat->indexes.at[cat_map_get(&cat->index_map, x->parent_oid)];
    const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
    const cat_relation *parent_rel = cat_relation_of(cat, parent->rel_oid);
    return text_puts(out, "ALTER INDEX ") ||
           cat_qualified(cat, parent_rel->schema, cat_text(cat, parent->name), out) ||
           text_puts(out, " ATTACH PARTITION ") ||
           cat_qualified(cat, rel->schema, cat_text(cat, x->name), out) || text_puts(out, ";\n");
}

int emit_statistics(const catalog *cat, const cat_statistics *x, dump_text *out) {
    int rc = text_puts(out, cat_text(cat, x->def)) || text_puts(out, ";\n");
    // Negative means no target of its own; 0 is written. The longest int takes 11 characters, so
    // the text needs 16 + 11 + 2 and the ending zero, 30 of the 32 bytes.
    if (rc == 0 && x->target >= 0) {
        char num[32];
        snprintf(num, sizeof num, " SET STATISTICS %d;\n", int(x->target));
        rc = text_puts(out, "ALTER STATISTICS ") ||
             cat_qualified(cat, x->schema, cat_text(cat, x->name), out) || text_puts(out, num);
    }
    return rc;
}

// A nonzero type_oid marks a domain's constraint, otherwise rel_oid names the table. Both branches
// write only the opening of the statement, and the shared return completes it.
int emit_constraint(const catalog *cat, const cat_constraint *c, dump_text *out) {
    int rc;
    if (c->type_oid) {
        const cat_type *t = &cat->types.at[cat_map_get(&cat->type_map, c->type_oid)];
        rc = text_puts(out, "ALTER DOMAIN ") ||
             cat_qualified(cat, t->schema, cat_text(cat, t->name), out);
    } else {
        // A foreign key on an ordinary table gets ONLY; the same key on a partitioned table (kind
        // 'p') does not, nor does a check (kind 'c') on any table.
        const cat_relation *rel = cat_relation_of(cat, c->rel_oid);
        // A key of a partitioned table reaches its partitions, and a check added later
        // reaches the inheritance children, which then hold it as inherited.
        rc = alter_table(cat, rel, c->kind != 'c' && rel->kind != 'p', out);
    }
    return rc || text_puts(out, " ADD CONSTRAINT ") || text_ident(out, cat_text(cat, c->name)) ||
           text_puts(out, " ") || text_puts(out, cat_text(cat, c->def)) || text_puts(out, ";\n");
}

// ALTER TABLE ... ENABLE or DISABLE ... of a trigger or rule not in its default state.
int enabled_state(const catalog *cat, const cat_relation *rel, char state, const char *what,
                  cat_str name, dump_text *out) {
    // Any letter besides D, R and A gives plain ENABLE, so a caller that wants no line for the
    // default state must test for 'O' itself.
    const char *verb = state == 'D'   ? " DISABLE "
                       : state == 'R' ? " ENABLE REPLICA "
                       : state == 'A' ? " ENABLE ALWAYS "
                                      : " ENABLE ";
    return alter_table(cat, rel, false, out) || text_puts(out, verb) || text_puts(out, what) ||
           text_ident(out, cat_text(cat, name)) || text_puts(out, ";\n");
}

int emit_trigger(const catalog *cat, const cat_trigger *t, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, t->rel_oid);
    int rc = 0;
    // A partition's copy of its parent's trigger comes with the parent's; only a state of its
    // own is written.
    if (!t->cloned) rc = text_puts(out, cat_text(cat, t->def)) || text_puts(out, ";\n");
    // A new trigger starts as 'O', so one created just above needs no line for that state. A
    // cloned one gets ENABLE even for 'O', since it may have taken another state from its parent's
    // trigger.
    if (rc == 0 && t->enabled != 'O')
        rc = enabled_state(cat, rel, t->enabled, "TRIGGER ", t->name, out);
    else if (rc == 0 && t->cloned)
        rc = enabled_state(cat, rel, 'O', "TRIGGER ", t->name, out);
    return rc;
}

int emit_rule(const catalog *cat, const cat_rule *x, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
    // The server's text ends with its semicolon.
    int rc = text_puts(out, cat_text(cat, x->def)) || text_puts(out, "\n");
    // A new rule is in state 'O', so only another state needs a line, and that line must follow
    // the definition because it names the rule.
    if (rc == 0 && x->enabled != 'O')
        rc = enabled_state(cat, rel, x->enabled, "RULE ", x->name, out);
    return rc;
}

// The two flags are independent: a table with FORCE but without ENABLE gets just the second
// statement, and one with neither gets no text.
int emit_rls(const catalog *cat, const cat_relation *rel, dump_text *out) {
    int rc = 0;
    if (rel->rls)
        rc = alter_table(cat, rel, false, out) || text_puts(out, " ENABLE ROW LEVEL SECURITY;\n");
    if (rc == 0 && rel->force_rls)
        rc = alter_table(cat, rel, false, out) || text_puts(out, " FORCE ROW LEVEL SECURITY;\n");
    return rc;
}

// The grammar fixes the order of the clauses: AS, FOR, TO, USING, WITH CHECK. Each is left out
// where it would state the default: permissive, all commands, PUBLIC.
int emit_policy(const catalog *cat, const cat_policy *p, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, p->rel_oid);
    const char *cmd = p->cmd == 'r'   ? " FOR SELECT"
                      : p->cmd == 'a' ? " FOR INSERT"
                      : p->cmd == 'w' ? " FOR UPDATE"
                      : p->cmd == 'd' ? " FOR DELETE"
                                      : "";
    const char *roles = cat_text(cat, p->roles);
    int rc = text_puts(out, "CREATE POLICY ") || text_ident(out, cat_text(cat, p->name)) ||
             text_puts(out, " ON ") || put_table(cat, rel, out) ||
             text_puts(out, p->permissive ? "" : " AS RESTRICTIVE") || text_puts(out, cmd);
    if (rc == 0 && roles[0] && strcmp(roles, "PUBLIC") != 0)
        rc = text_puts(out, " TO ") || text_puts(out, roles);
    // Either expression may be absent; an INSERT policy, for one, accepts only WITH CHECK. The
    // parentheses are required by the syntax and added here.
    if (rc == 0 && p->qual)
        rc = text_puts(out, " USING (") || text_puts(out, cat_text(cat, p->qual)) ||
             text_puts(out, ")");
    if (rc == 0 && p->check)
        rc = text_puts(out, " WITH CHECK (") || text_puts(out, cat_text(cat, p->check)) ||
             text_puts(out, ")");
    return rc || text_puts(out, ";\n");
}

// As the server's dump writes it: created, then its state where that is not the default.
int emit_event_trigger(const catalog *cat, const cat_event_trigger *t, dump_text *out) {
    // The function must be in function_map, as f is used as a position in cat->functions when the
    // signature is written.
    const int32_t f = cat_map_get(&cat->function_map, t->function_oid);
    int rc = text_puts(out, "CREATE EVENT TRIGGER ") || text_ident(out, cat_text(cat, t->name)) ||
             text_puts(out, " ON ") || text_puts(out, cat_text(cat, t->event));
    if (rc == 0 && t->tags)
        rc = text_puts(out, "\n         WHEN TAG IN (") || text_puts(out, cat_text(cat, t->tags)) ||
             text_puts(out, ")");
    // EXECUTE FUNCTION is the form from PostgreSQL 11 on; older servers know only PROCEDURE.
    rc = rc || text_puts(out, cat->server_major >= 11 ? "\n   EXECUTE FUNCTION "
                                                      : "\n   EXECUTE PROCEDURE ") ||
         function_signature(cat, &cat->functions.at[f], out) || text_puts(out, ";\n");
    // An event trigger belongs to no table, so enabled_state, which writes ALTER TABLE, cannot
    // serve here. Any other letter leaves state null and writes nothing.
    const char *state = t->enabled == 'D'   ? " DISABLE;\n"
                        : t->enabled == 'R' ? " ENABLE REPLICA;\n"
                        : t->enabled == 'A' ? " ENABLE ALWAYS;\n"
                                            : nullptr;
    if (rc == 0 && state)
        rc = text_puts(out, "ALTER EVENT TRIGGER ") || text_ident(out, cat_text(cat, t->name)) ||
             text_puts(out, state);
    return rc;
}

}  // namespace

// Writes only the state, without the definition, and unlike emit_trigger does so for every state:
// 'O' gives plain ENABLE TRIGGER.
int trigger_state(const catalog *cat, const cat_trigger *t, dump_text *out) {
    return enabled_state(cat, cat_relation_of(cat, t->rel_oid), t->enabled, "TRIGGER ", t->name,
                         out);
}

// The item's kind decides which array its index points into: a default's is a position in columns,
// while table alterations, attachments and row-level security all use relations. A kind without a
// case returns 0 and adds no text. After a nonzero result out may hold part of a statement.
int emit_after_rows(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    switch (it->kind) {
    case ITEM_DEFAULT: return emit_default(cat, &cat->columns.at[it->index], out);
    case ITEM_TABLE_ALTER: return emit_table_alter(cat, &cat->relations.at[it->index], out);
    case ITEM_ATTACH: return emit_attach(cat, &cat->relations.at[it->index], out);
    case ITEM_INDEX: return emit_index(cat, &cat->indexes.at[it->index], out);
    case ITEM_INDEX_ATTACH: return emit_index_attach(cat, &cat->indexes.at[it->index], out);
    case ITEM_STATISTICS: return emit_statistics(cat, &cat->statistics.at[it->index], out);
    case ITEM_CONSTRAINT: return emit_constraint(cat, &cat->constraints.at[it->index], out);
    case ITEM_TRIGGER: return emit_trigger(cat, &cat->triggers.at[it->index], out);
    case ITEM_RULE: return emit_rule(cat, &cat->rules.at[it->index], out);
    case ITEM_RLS: return emit_rls(cat, &cat->relations.at[it->index], out);
    case ITEM_POLICY: return emit_policy(cat, &cat->policies.at[it->index], out);
    case ITEM_EVENT_TRIGGER:
        return emit_event_trigger(cat, &cat->event_triggers.at[it->index], out);
    default: return 0;
    }
}
