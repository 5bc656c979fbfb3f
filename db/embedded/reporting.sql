-- The role of the dean's office reports (zem-admin report --login), which reads what the
-- reports read and changes nothing: the embedded engine's grants beside logins.sql, as
-- 07-reporting.sql makes the role on SQL Server and PostgreSQL. A login with the role is a
-- row of zem_login whose role is zem_reporting. No clerk's role reads the server's history
-- or the audit.

INSERT OR IGNORE INTO zem_grant VALUES
    ('zem_reporting', 'select', 'pas_rot_giv'),
    ('zem_reporting', 'select', 'pas_rot_ret'),
    ('zem_reporting', 'select', 'mark_mag'),
    ('zem_reporting', 'select', 'mm_user'),
    ('zem_reporting', 'select', 'examination'),
    ('zem_reporting', 'select', 'estimation'),
    ('zem_reporting', 'select', 'f_est'),
    ('zem_reporting', 'select', 'gr_sem_disc_exam'),
    ('zem_reporting', 'select', 't_fio'),
    ('zem_reporting', 'select', 'semester'),
    ('zem_reporting', 'select', 'group'),
    ('zem_reporting', 'select', 's_fio'),
    ('zem_reporting', 'select', 'mark_mag_history'),
    ('zem_reporting', 'select', 'ZEM_LOG'),
    -- Which clerk a database login is, and whose sheets a dean's office has: never a password.
    ('zem_reporting', 'select', 'ZEM_USERS.id_login'),
    ('zem_reporting', 'select', 'ZEM_USERS.login'),
    ('zem_reporting', 'select', 'ZEM_USERS.db_login');
