// Execution of prepared data-definition statements.
//
// ddl_execute is the executor that sql_set_ddl_executor takes: it switches
// on the statement kind and runs the step of that kind. The steps live with
// their subject: tables (ddl_exec_table.cpp), indexes and word indexes
// (ddl_exec_index.cpp), databases, tablespaces, the session and the
// catalogue (ddl_exec_database.cpp). A step that is not built answers
// kSqlFunctionNotSupported and does nothing.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct SqlCursor;

struct DefinitionContext;

// Registers ddl_execute as the executor and the database steps below as the
// prepare dispatcher's seams (sql_set_ddl_executor, sql_set_prepare_seams), and
// the NoiseWords reader as the word indexes' noise-word loader, and the
// dictionary text reader as old tables' schema text reader (dd_text_install),
// and the creator of a table database's system tables.
void ddl_install();

// The executor: 0 or the status of the failing step.
StatusCode ddl_execute(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// The prepare steps that need the database, by statement kind (the
// dispatcher's database_step seam); 0 when done.
StatusCode ddl_prepare_step(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// Tables: CREATE TABLE (22), DROP TABLE (25), ALTER TABLE (29, 39), RENAME (37).
StatusCode ddl_exec_create_table(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_drop_table(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_alter_table(SqlCursor* cursor, int32_t kind, ParseNode* tree);
StatusCode ddl_exec_rename(SqlCursor* cursor, ParseNode* tree);
// Their prepare steps: CREATE TABLE's catalogue and tablespace seams, and the
// database step of kinds 25, 29 and 37.
StatusCode ddl_prep_table_catalogue(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_prep_table_tablespace(SqlCursor* cursor, ParseNode* tree, DefinitionContext* definition);
StatusCode ddl_prep_table_step(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// Indexes: CREATE INDEX (23), CREATE WORD INDEX (24), DROP INDEX (26),
// DROP WORD INDEX (27), ALTER WORD INDEX (28), index slot reset (9).
StatusCode ddl_exec_create_index(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_create_word_index(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_drop_index(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_drop_word_index(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_alter_word_index(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_index_reset(SqlCursor* cursor, ParseNode* tree);
// Their prepare step: kinds 23, 24, 26 and 27.
StatusCode ddl_prep_index_step(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// Databases and the rest: CREATE DATABASE (21), DROP DATABASE (36),
// CREATE TABLESPACE (34), DROP TABLESPACE (35), ALTER TABLESPACE (38),
// ALTER CATALOG (40), ALTER SESSION (42).
StatusCode ddl_exec_create_database(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_drop_database(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_create_tablespace(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_drop_tablespace(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_alter_tablespace(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_alter_catalog(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_exec_alter_session(SqlCursor* cursor, ParseNode* tree);
// Their prepare step: kinds 21, 34 and 36.
StatusCode ddl_prep_database_step(SqlCursor* cursor, int32_t kind, ParseNode* tree);

}  // namespace vorn
