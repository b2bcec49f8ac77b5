// The database's publications and subscriptions, as the database's own dump writes them:
// CREATE PUBLICATION with the actions it publishes, one ALTER PUBLICATION ... ADD for each table
// (ONLY, with its column list and row filter) and schema it publishes; CREATE SUBSCRIPTION.
#include "dump/dump_internal.h"

namespace {

const cat_publication *publication_of(const catalog *cat, uint32_t oid) {
    for (int32_t i = 0; i < cat->publications.count; i++)
        if (cat->publications.at[i].oid == oid) return &cat->publications.at[i];
    return nullptr;
}

int emit_publication(const catalog *cat, const cat_publication *p, dump_text *out) {
    return text_puts(out, "CREATE PUBLICATION ") || text_ident(out, cat_text(cat, p->name)) ||
           text_puts(out, p->all_tables ? " FOR ALL TABLES" : "") ||
           text_puts(out, " WITH (publish = ") || text_literal(out, cat_text(cat, p->publish)) ||
           text_puts(out, p->via_root ? ", publish_via_partition_root = true);\n" : ");\n");
}

int emit_member(const catalog *cat, const cat_publication_member *m, dump_text *out) {
    const cat_publication *p = publication_of(cat, m->pub_oid);
    int rc = text_puts(out, "ALTER PUBLICATION ") || text_ident(out, cat_text(cat, p->name));
    if (!m->rel_oid)
        return rc || text_puts(out, " ADD TABLES IN SCHEMA ") ||
               text_ident(out, cat_text(cat, cat->schemas.at[m->schema].name)) ||
               text_puts(out, ";\n");
    const cat_relation *rel = cat_relation_of(cat, m->rel_oid);
    rc = rc || text_puts(out, " ADD TABLE ONLY ") ||
         cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out);
    if (rc == 0 && m->columns)
        rc = text_puts(out, " (") || text_puts(out, cat_text(cat, m->columns)) ||
             text_puts(out, ")");
    if (rc == 0 && m->qual)
        rc = text_puts(out, " WHERE (") || text_puts(out, cat_text(cat, m->qual)) ||
             text_puts(out, ")");
    return rc || text_puts(out, ";\n");
}

// Created as the server's dump creates it: not connected (so disabled, and without a slot made
// on the publisher), naming the slot it had.
int emit_subscription(const catalog *cat, const cat_subscription *s, dump_text *out) {
    int rc = text_puts(out, "CREATE SUBSCRIPTION ") || text_ident(out, cat_text(cat, s->name)) ||
             text_puts(out, " CONNECTION ") || text_literal(out, cat_text(cat, s->conninfo)) ||
             text_puts(out, " PUBLICATION ") || text_puts(out, cat_text(cat, s->publications)) ||
             text_puts(out, " WITH (connect = false, slot_name = ");
    if (rc == 0) rc = s->slot ? text_literal(out, cat_text(cat, s->slot)) : text_puts(out, "NONE");
    return rc || text_puts(out, cat_text(cat, s->options)) || text_puts(out, ");\n");
}

}  // namespace

int emit_replication(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    switch (it->kind) {
    case ITEM_PUBLICATION: return emit_publication(cat, &cat->publications.at[it->index], out);
    case ITEM_PUBLICATION_MEMBER:
        return emit_member(cat, &cat->publication_members.at[it->index], out);
    case ITEM_SUBSCRIPTION: return emit_subscription(cat, &cat->subscriptions.at[it->index], out);
    default: return 0;
    }
}
