// The configuration document and the answer conventions shared by the synchronous calls and the
// job calls: the parsed record, its parser and token helpers, the JSON escaper, the last-error
// text and the answer buffer of the synchronous calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pg_client.h"

// Only the token types here; config.cpp includes jsmn first, with its static implementation.
#ifndef JSMN_H
#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER
#endif

enum {
    CONFIG_NAME_CAP = 128,
    CONFIG_TOKENS = 1600,
    ERR_CAP = 512,
    SYNC_BUF_CAP = 262144
};

// One parsed configuration document: fixed-size texts and one owned heap list of table names.
// A copy shares the list: exactly one holder calls config_release.
struct dump_config {
    char host[256];
    int32_t port;
    char user[128];
    char password[256];
    char database[128];
    char out_path[1024];
    char (*tables)[CONFIG_NAME_CAP];  // table_count names, malloc'ed; NULL when none
    int32_t table_count;
    int32_t include_schema;
    int32_t include_data;
    int32_t include_drop;
    int32_t rows_per_insert;
    int32_t connect_timeout;  // seconds for the TCP connect and start-up (and each later wait of
                              // the synchronous calls); 0 = no limit
    int32_t lock_timeout;     // milliseconds for the dump's table locks; 0 = wait
    int32_t sync;             // flush the dump file to disk before it replaces out_path
    // A restore: the script to apply to database (when no out_path is given).
    char in_path[1024];
    int32_t single_transaction;  // the whole script in one transaction
    int32_t create_database;     // create database first; it must not exist
};

extern char g_err[ERR_CAP];
extern char g_sync_buf[SYNC_BUF_CAP];

// Stores text into g_err, cut to 511 bytes.
void set_g_err(const char *text);

int parse_config(const char *text, dump_config *cfg);
// Frees the table list; the record is left with no tables. Harmless when called again.
void config_release(dump_config *cfg);
// Appends one name (cut to CONFIG_NAME_CAP - 1 bytes); 0, or -1 when memory runs out.
int config_add_table(dump_config *cfg, const char *name, size_t len);
int sync_connect(const char *text, pg_conn *conn, dump_config *cfg);
void json_escape(const char *in, char *out, size_t cap);
// Writes the failure answer {"ok":false,"error":...} with the escaped text into g_sync_buf and
// returns g_sync_buf.
const char *answer_failure(const char *text);

// Token helpers of the document walk (text is the whole document).
int tok_eq(const char *text, const jsmntok_t *tok, const char *name);
void tok_copy(const char *text, const jsmntok_t *tok, char *dst, size_t cap);
int tok_int(const char *text, const jsmntok_t *tok, int def);
int tok_bool(const char *text, const jsmntok_t *tok, int def);
int tok_skip(const jsmntok_t *toks, int n, int j);
