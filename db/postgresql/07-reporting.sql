-- ZEM 19 on PostgreSQL: the role of the dean's office reports (zem-admin postgresql report),
-- which reads what the reports read and changes nothing.
--   psql -v ON_ERROR_STOP=1 -d zem -f 07-reporting.sql
-- A role that builds reports logs in and is a member:
--   CREATE ROLE dean_reports LOGIN PASSWORD '...' IN ROLE zem_reporting;
-- No clerk is a member: a clerk's own role reads neither the server's history nor the
-- audit. It may be run again.

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zem_reporting') THEN
        CREATE ROLE zem_reporting NOLOGIN;
    END IF;
END
$$;
GRANT CONNECT ON DATABASE :"DBNAME" TO zem_reporting;
GRANT USAGE ON SCHEMA public TO zem_reporting;

-- Sheets issued and returned, the grade records they are for and the names behind their ids.
GRANT SELECT ON pas_rot_giv, pas_rot_ret, mark_mag, mm_user, examination, estimation, f_est,
    gr_sem_disc_exam, t_fio, semester, "group", s_fio TO zem_reporting;

-- The grade changes as the server kept them and as the desk described them.
GRANT SELECT ON mark_mag_history, zem_log TO zem_reporting;

-- Which clerk a database role is, and whose sheets a dean's office has: never a password.
GRANT SELECT (id_login, login, db_login) ON zem_users TO zem_reporting;
