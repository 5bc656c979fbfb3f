-- ZEM 19 on PostgreSQL: the bootstrap role, the clerks' role and their rights.
--   psql -v ON_ERROR_STOP=1 -d zem -v BootstrapLogin=zem_start \
--        -v BootstrapPassword=... -f 03-logins.sql
-- Nobody is granted anything else: no delete anywhere, no update but of the grade record's
-- columns that the desk writes, and ZEM_USERS and ZEM_RELEASE are read by GET_USER alone.
-- Values are psql variables, quoted by psql (:'name', :"name"), never written here.

-- Nothing in the database is anyone's but by the grants below.
REVOKE ALL ON DATABASE :"DBNAME" FROM PUBLIC;
REVOKE ALL ON SCHEMA public FROM PUBLIC;

-- The bootstrap role of the workstations' settings file, which holds at most 20 characters
-- of login and of password. It may run GET_USER (a procedure and its two steps) and nothing
-- else.
CREATE ROLE :"BootstrapLogin" LOGIN PASSWORD :'BootstrapPassword';
GRANT CONNECT ON DATABASE :"DBNAME" TO :"BootstrapLogin";
GRANT USAGE ON SCHEMA public TO :"BootstrapLogin";
GRANT EXECUTE ON PROCEDURE get_user(text, text, text, text, text, text, text, text, text,
                                    text, text, integer, integer, text, integer)
    TO :"BootstrapLogin";
GRANT EXECUTE ON FUNCTION zem_signin_attempt(text, text, text, text, text, text, text, text,
                                             text), zem_signin_answer(integer, uuid)
    TO :"BootstrapLogin";
-- No session of the role holds the server for long: a statement, a wait for a lock and an
-- open transaction left idle end after these. A setting of a group role is not inherited,
-- so each role that logs in carries them (04-add-clerk.sql for a clerk's). They are the
-- defaults a session starts with; a client of its own may change them in its session.
ALTER ROLE :"BootstrapLogin" SET statement_timeout = '7s';
ALTER ROLE :"BootstrapLogin" SET lock_timeout = '5s';
ALTER ROLE :"BootstrapLogin" SET idle_in_transaction_session_timeout = '30s';

-- The clerks: the database role of every clerk (04-add-clerk.sql) is a member and logs in.
CREATE ROLE zem_clerk NOLOGIN;
GRANT CONNECT ON DATABASE :"DBNAME" TO zem_clerk;
GRANT USAGE ON SCHEMA public TO zem_clerk;

-- Registers of issued and returned sheets, and who may register which sheet.
GRANT SELECT ON pas_rot_giv, pas_rot_ret, mm_user, ee TO zem_clerk;

-- The reference tables behind the grade record's lookups.
GRANT SELECT ON examination, estimation, f_est, gr_sem_disc_exam, t_fio, semester, "group",
    s_fio TO zem_clerk;

-- The return of a sheet and the audit of a saved grade record; the audit's own identity.
GRANT INSERT ON pas_rot_ret TO zem_clerk;
GRANT INSERT ("table", row_id, descr, zem_user, comp) ON zem_log TO zem_clerk;

-- The grade record: read through GET_MARK_MAG, saved as
-- UPDATE mark_mag SET ... WHERE id_mark_mag = $n AND zem_version = $m, the version as read.
-- That WHERE reads the key and the version, which needs select on those two columns; only
-- the columns the desk writes may change.
GRANT EXECUTE ON FUNCTION get_mark_mag(integer) TO zem_clerk;
GRANT UPDATE (id_estimation, id_teacher, id_f_est, p35, p36) ON mark_mag TO zem_clerk;
GRANT SELECT (id_mark_mag, zem_version) ON mark_mag TO zem_clerk;

-- The history of grade changes and the record of sign-ins are granted to nobody: the
-- triggers and GET_USER of 02-functions.sql write them with their owner's rights.
