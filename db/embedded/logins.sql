-- The embedded engine's database logins and what each role may do. SQL Server keeps the same
-- in its own catalog (see ../mssql); here the engine reads these tables when a connection opens
-- and checks every statement against them. A password that a machine made (the bootstrap
-- login's, a clerk's database login's) is kept as a keyed BLAKE2b hash, a person's (a reporting
-- login's) as a salted argon2id hash (libsodium; see docs/security.md).

CREATE TABLE zem_login (
    login         VARCHAR(128) NOT NULL PRIMARY KEY COLLATE NOCASE,
    password_hash VARCHAR(128) NOT NULL,
    role          VARCHAR(32)  NOT NULL
);

-- The engine's own settings. unknown_login_hash: the slow hash that GET_USER checks an unknown
-- login's password against, so that it costs what a known login costs; made by the first
-- GET_USER that needs it and kept, so that no later sign-in pays for making it.
CREATE TABLE zem_setting (
    name  VARCHAR(64)  NOT NULL PRIMARY KEY,
    value VARCHAR(256) NOT NULL
);

-- permission: select, insert, update, delete or execute; object: a table, "table.column" or a
-- procedure.
CREATE TABLE zem_grant (
    role       VARCHAR(32)  NOT NULL,
    permission VARCHAR(16)  NOT NULL,
    object     VARCHAR(128) NOT NULL,
    PRIMARY KEY (role, permission, object)
);

-- The bootstrap login of the settings file runs the user verification and nothing else.
INSERT INTO zem_grant VALUES ('zem_bootstrap', 'execute', 'GET_USER');

-- The per-user logins that the verification hands out.
INSERT INTO zem_grant VALUES
    ('zem_clerk', 'select', 'pas_rot_giv'),
    ('zem_clerk', 'select', 'pas_rot_ret'),
    ('zem_clerk', 'select', 'mm_user'),
    ('zem_clerk', 'select', 'ee'),
    ('zem_clerk', 'select', 'examination'),
    ('zem_clerk', 'select', 'estimation'),
    ('zem_clerk', 'select', 'f_est'),
    ('zem_clerk', 'select', 'gr_sem_disc_exam'),
    ('zem_clerk', 'select', 't_fio'),
    ('zem_clerk', 'select', 'semester'),
    ('zem_clerk', 'select', 'group'),
    ('zem_clerk', 'select', 's_fio'),
    ('zem_clerk', 'insert', 'pas_rot_ret'),
    ('zem_clerk', 'insert', 'ZEM_LOG'),
    ('zem_clerk', 'execute', 'GET_MARK_MAG'),
    -- Saving the grade record updates its row, found by its key and the row's version as read:
    -- the mark, the teacher, the sheet's number and date and the form of the grade sheet,
    -- nothing else, and reads of the row nothing but the key and the version.
    ('zem_clerk', 'update', 'mark_mag.id_estimation'),
    ('zem_clerk', 'update', 'mark_mag.id_teacher'),
    ('zem_clerk', 'update', 'mark_mag.p35'),
    ('zem_clerk', 'update', 'mark_mag.p36'),
    ('zem_clerk', 'update', 'mark_mag.id_f_est'),
    ('zem_clerk', 'select', 'mark_mag.id_mark_mag'),
    ('zem_clerk', 'select', 'mark_mag.zem_version');
