// What owner and privilege lines say of each kind of the model: the word ALTER names it by, its
// name as the script writes it, its owner, its ACL and the kind of its privileges; and the items
// that write them. A kind is wired here once, by the comment target of its objects.
#include "dump/dump_internal.h"

namespace {

// An object as owner and privilege lines name it.
struct object_access {
    const char *alter_kind;  // NULL for an object that has no owner line
    uint8_t acl_kind;
    cat_str owner, acl;
    const char *column;      // of a column's privileges
    const char *base;        // see acl_object
};

const char k_public_base[] = "{pg_database_owner=UC/pg_database_owner,=U/pg_database_owner}";

// Fills *a and writes the object's name into name: 0, or -1 when memory runs out. An object of a
// target that has neither owner nor privileges gets no alter_kind and no ACL.
int access_of(const catalog *cat, uint8_t target, int32_t i, object_access *a, dump_text *name) {
    *a = object_access{nullptr, ACL_KINDS, 0, 0, nullptr, nullptr};
    switch (target) {
    case ON_SCHEMA: {
        const cat_schema *x = &cat->schemas.at[i];
        *a = object_access{"SCHEMA", ACL_SCHEMA, x->owner, x->acl, nullptr,
                           x->is_public ? k_public_base : nullptr};
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_COLLATION: {
        const cat_collation *x = &cat->collations.at[i];
        a->alter_kind = "COLLATION", a->owner = x->owner;
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_TYPE: {
        const cat_type *x = &cat->types.at[i];
        *a = object_access{x->kind == 'd' ? "DOMAIN" : "TYPE", ACL_TYPE, x->owner, x->acl,
                           nullptr, nullptr};
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_FUNCTION: {
        const cat_function *x = &cat->functions.at[i];
        *a = object_access{function_word(x->kind), x->kind == 'p' ? ACL_PROCEDURE : ACL_FUNCTION,
                           x->owner, x->acl, nullptr, nullptr};
        return function_signature(cat, x, name);
    }
    case ON_SEQUENCE: {
        const cat_sequence *x = &cat->sequences.at[i];
        // An identity column's sequence goes with its table's owner. ALTER TABLE names every
        // relation's owner, as the server's dump writes it.
        *a = object_access{x->owner_kind == 'i' ? nullptr : "TABLE", ACL_SEQUENCE, x->owner,
                           x->acl, nullptr, nullptr};
        return cat_sequence_name(cat, x, name);
    }
    case ON_RELATION: {
        const cat_relation *x = &cat->relations.at[i];
        const char *kind = x->kind == 'c' ? nullptr : x->kind == 'f' ? "FOREIGN TABLE" : "TABLE";
        *a = object_access{kind, ACL_RELATION, x->owner, x->acl, nullptr, nullptr};
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_COLUMN: {
        const cat_column *c = &cat->columns.at[i];
        const cat_relation *x = cat_relation_of(cat, c->rel_oid);
        *a = object_access{nullptr, ACL_RELATION, x->owner, c->acl, cat_text(cat, c->name), "{}"};
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_STATISTICS: {
        const cat_statistics *x = &cat->statistics.at[i];
        a->alter_kind = "STATISTICS", a->owner = x->owner;
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_EVENT_TRIGGER: {
        const cat_event_trigger *x = &cat->event_triggers.at[i];
        a->alter_kind = "EVENT TRIGGER", a->owner = x->owner;
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_CONVERSION: {
        const cat_conversion *x = &cat->conversions.at[i];
        a->alter_kind = "CONVERSION", a->owner = x->owner;
        return cat_qualified(cat, x->schema, cat_text(cat, x->name), name);
    }
    case ON_DEFINITION: {
        // Operators, their families and classes, text search dictionaries and configurations
        // (parsers and templates have no owner).
        const cat_definition *x = &cat->definitions.at[i];
        a->alter_kind = definition_word(x->kind), a->owner = x->owner;
        return text_puts(name, cat_text(cat, x->signature));
    }
    case ON_FDW: {
        const cat_fdw *x = &cat->fdws.at[i];
        *a = object_access{"FOREIGN DATA WRAPPER", ACL_FOREIGN_DATA_WRAPPER, x->owner, x->acl,
                           nullptr, nullptr};
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_SERVER: {
        const cat_server *x = &cat->servers.at[i];
        *a = object_access{"SERVER", ACL_FOREIGN_SERVER, x->owner, x->acl, nullptr, nullptr};
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_PUBLICATION: {
        const cat_publication *x = &cat->publications.at[i];
        a->alter_kind = "PUBLICATION", a->owner = x->owner;
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_SUBSCRIPTION: {
        const cat_subscription *x = &cat->subscriptions.at[i];
        a->alter_kind = "SUBSCRIPTION", a->owner = x->owner;
        return text_ident(name, cat_text(cat, x->name));
    }
    case ON_LARGE_OBJECT: {
        const cat_large_object *x = &cat->large_object_list.at[i];
        *a = object_access{"LARGE OBJECT", ACL_LARGE_OBJECT, x->owner, x->acl, nullptr, nullptr};
        char oid[16];
        snprintf(oid, sizeof oid, "%u", x->oid);
        return text_puts(name, oid);
    }
    default: return 0;
    }
}

// The comment target of the object an item creates, or -1 for an item that creates none that
// has an owner.
int owned_target(uint8_t kind) {
    switch (kind) {
    case ITEM_SCHEMA: return ON_SCHEMA;
    case ITEM_COLLATION: return ON_COLLATION;
    case ITEM_TYPE: return ON_TYPE;
    case ITEM_FUNCTION: return ON_FUNCTION;
    case ITEM_SEQUENCE: return ON_SEQUENCE;
    case ITEM_TABLE:
    case ITEM_VIEW: return ON_RELATION;
    case ITEM_STATISTICS: return ON_STATISTICS;
    case ITEM_EVENT_TRIGGER: return ON_EVENT_TRIGGER;
    case ITEM_CONVERSION: return ON_CONVERSION;
    case ITEM_DEFINITION: return ON_DEFINITION;
    case ITEM_LARGE_OBJECT: return ON_LARGE_OBJECT;
    case ITEM_FDW: return ON_FDW;
    case ITEM_SERVER: return ON_SERVER;
    case ITEM_PUBLICATION: return ON_PUBLICATION;
    case ITEM_SUBSCRIPTION: return ON_SUBSCRIPTION;
    default: return -1;
    }
}

// The default privileges' kinds by pg_default_acl's letter.
uint8_t default_acl_kind(char objtype) {
    switch (objtype) {
    case 'r': return ACL_RELATION;
    case 'S': return ACL_SEQUENCE;
    case 'f': return ACL_FUNCTION;
    case 'T': return ACL_TYPE;
    case 'n': return ACL_SCHEMA;
    case 'L': return ACL_LARGE_OBJECT;
    default: return ACL_KINDS;
    }
}

// ALTER DEFAULT PRIVILEGES FOR ROLE r [IN SCHEMA s] GRANT ... ON TABLES TO ...: a default of all
// schemas starts from the kind's default for the role, one of a schema from nothing.
int default_acl_lines(const catalog *cat, const cat_default_acl *d, dump_text *out) {
    const uint8_t kind = default_acl_kind(d->objtype);
    if (kind == ACL_KINDS) return 0;
    dump_text prefix{};
    int rc = text_puts(&prefix, "ALTER DEFAULT PRIVILEGES FOR ROLE ") ||
             text_ident(&prefix, cat_text(cat, d->role));
    if (rc == 0 && d->schema >= 0)
        rc = text_puts(&prefix, " IN SCHEMA ") ||
             text_ident(&prefix, cat_text(cat, cat->schemas.at[d->schema].name));
    rc = rc || text_puts(&prefix, " ");
    if (rc == 0) {
        acl_object o{kind,    "", nullptr, cat_text(cat, d->role), cat_text(cat, d->acl),
                     d->schema >= 0 ? "{}" : nullptr, prefix.data};
        rc = privilege_lines(cat, &o, out);
    }
    text_release(&prefix);
    return rc;
}

}  // namespace

int emit_owner_of(const emit_ctx *e, uint8_t target, int32_t index, dump_text *out) {
    if (!e->s->config->owners) return 0;
    object_access a;
    dump_text name{};
    int rc = access_of(e->cat, target, index, &a, &name);
    // The schema public comes with every database, owned by pg_database_owner.
    const char *owner = cat_text(e->cat, a.owner);
    if (rc == 0 && target == ON_SCHEMA && e->cat->schemas.at[index].is_public &&
        strcmp(owner, "pg_database_owner") == 0)
        owner = nullptr;
    if (rc == 0 && a.alter_kind) rc = owner_line(a.alter_kind, name.data, owner, out);
    text_release(&name);
    return rc;
}

int emit_owner(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const int target = owned_target(it->kind);
    return target < 0 ? 0 : emit_owner_of(e, uint8_t(target), it->index, out);
}

int emit_privileges(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    if (it->kind == ITEM_DEFAULT_ACL) return default_acl_lines(cat, &cat->default_acls.at[it->index], out);
    object_access a;
    dump_text name{};
    int rc = access_of(cat, it->target, it->index, &a, &name);
    if (rc == 0 && a.acl_kind != ACL_KINDS) {
        acl_object o{a.acl_kind,  name.data, a.column, cat_text(cat, a.owner),
                     cat_text(cat, a.acl), a.base, nullptr};
        rc = privilege_lines(cat, &o, out);
    }
    text_release(&name);
    return rc;
}
