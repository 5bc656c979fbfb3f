-- ZEM 19 on PostgreSQL: brings a database set up by the scripts of an earlier release to this
-- one, and may be run again. Run it as the owner (who needs CREATEROLE), from this folder:
--   psql -v ON_ERROR_STOP=1 -d zem -f 06-upgrade.sql
-- The times kept so far (the sessions' local time) are read in the TimeZone of the psql
-- session that runs it: run it with the server's TimeZone, which the workstations had.
\set ON_ERROR_STOP 1

-- The server's times are points in time, whatever the session's TimeZone.
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN SELECT * FROM (VALUES ('zem_signin', 'signed_at'), ('mark_mag_history', 'changed_at'),
                                   ('zem_log', 'log_time')) AS t(tab, col)
    LOOP
        IF (SELECT atttypid FROM pg_attribute WHERE attrelid = to_regclass(c.tab)
            AND attname = c.col) = 'timestamp'::regtype THEN
            EXECUTE format('ALTER TABLE %I ALTER COLUMN %I TYPE timestamp(3) with time zone',
                           c.tab, c.col);
        END IF;
    END LOOP;
END
$$;
ALTER TABLE zem_log ALTER COLUMN log_time SET DEFAULT statement_timestamp();

-- The client's address as the server saw it, beside the one the client claims.
ALTER TABLE zem_signin ADD COLUMN IF NOT EXISTS seen_address varchar(64);
-- GET_USER's count of a login's wrong attempts and its latest "unlocked" row, read from an
-- index without reading the login's years of attempts.
CREATE INDEX IF NOT EXISTS ix_zem_signin_outcome ON zem_signin (login, outcome, signed_at);

-- The row's version that a save of the grade record is found by, and the clerks' select on it
-- that the save's WHERE needs (the trigger that raises it is in 02-functions.sql).
ALTER TABLE mark_mag ADD COLUMN IF NOT EXISTS zem_version bigint NOT NULL DEFAULT 0;
GRANT SELECT (id_mark_mag, zem_version) ON mark_mag TO zem_clerk;

-- The tables behind GET_USER's two steps (see 01-schema.sql).
CREATE TABLE IF NOT EXISTS zem_signin_gate (
    login varchar(255) NOT NULL PRIMARY KEY,
    attempts bigint NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS zem_signin_answer (
    id_signin integer NOT NULL PRIMARY KEY,
    token uuid NOT NULL,
    xact xid8 NOT NULL,
    made_at timestamp(3) with time zone NOT NULL,
    id_login integer NOT NULL,
    pwd_change integer NOT NULL,
    message text NOT NULL,
    update_flag integer NOT NULL,
    hand_out boolean NOT NULL,
    new_pwd_hash varchar(128)
);
REVOKE ALL ON zem_signin_gate, zem_signin_answer FROM PUBLIC;

-- The functions, the procedure GET_USER (which takes the grants of the function it was) and
-- the triggers.
\ir 02-functions.sql
\ir 05-return-rights.sql

-- The limits of 03-logins.sql and 04-add-clerk.sql on the roles that log in: whoever may run
-- GET_USER, and every clerk's role.
DO $$
DECLARE
    r record;
BEGIN
    FOR r IN
        SELECT a.grantee::regrole::text AS role
        FROM pg_proc p, aclexplode(p.proacl) a
        WHERE p.oid = to_regprocedure('get_user(text, text, text, text, text, text, text, text, '
                                      'text)')
            AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0 AND a.grantee <> p.proowner
        UNION
        SELECT m.member::regrole::text FROM pg_auth_members m JOIN pg_roles l ON l.oid = m.member
        WHERE m.roleid = to_regrole('zem_clerk') AND NOT l.rolsuper
    LOOP
        EXECUTE format('ALTER ROLE %s SET statement_timeout = ''7s''', r.role);
        EXECUTE format('ALTER ROLE %s SET lock_timeout = ''5s''', r.role);
        EXECUTE format('ALTER ROLE %s SET idle_in_transaction_session_timeout = ''30s''', r.role);
    END LOOP;
END
$$;

-- Every clerk's role as zem_users has it: closed while its clerk is refused.
SELECT zem_sync_roles() AS clerks_roles;
