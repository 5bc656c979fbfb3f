-- The academic-records database of ZEM 19 on the embedded engine (SQLite).
--
-- The same tables and columns as db/mssql/01-schema.sql; tests/schema keeps the two alike.
-- Declared types are the ones the client reads the kind of a column from:
--   INTEGER -> integer, VARCHAR(n) -> text of n characters, FLOAT -> float,
--   DATETIME -> date and time, DATE -> date.
-- Foreign keys are declared for what they document; SQLite checks them only on a
-- connection that turns PRAGMA foreign_keys on.

-- Reference tables: the text that a grade record shows in place of each of its ids.

CREATE TABLE [group] (
    id_group INTEGER NOT NULL PRIMARY KEY,
    p20 VARCHAR(15) NOT NULL
);

CREATE TABLE s_fio (
    id_student INTEGER NOT NULL PRIMARY KEY,
    s_fio VARCHAR(30) NOT NULL
);

CREATE TABLE t_fio (
    id_teacher INTEGER NOT NULL PRIMARY KEY,
    t_fio VARCHAR(60) NOT NULL
);

CREATE TABLE semester (
    id_semester INTEGER NOT NULL PRIMARY KEY,
    p43 VARCHAR(30) NOT NULL
);

CREATE TABLE gr_sem_disc_exam (
    id_discipline INTEGER NOT NULL PRIMARY KEY,
    p34 VARCHAR(85) NOT NULL
);

-- Kinds of assessment (exam, credit, ...).
CREATE TABLE examination (
    id_examination INTEGER NOT NULL PRIMARY KEY,
    p30 VARCHAR(30) NOT NULL
);

-- Marks, spelt out in full ("неудовлетворительно" has 19 letters).
CREATE TABLE estimation (
    id_estimation INTEGER NOT NULL PRIMARY KEY,
    p31 VARCHAR(30) NOT NULL
);

-- Forms of the mark sheet; a returned exam sheet is form 2. The key is id_f_e, while the
-- grade record's column is id_f_est.
CREATE TABLE f_est (
    id_f_e INTEGER NOT NULL PRIMARY KEY,
    p109 VARCHAR(30) NOT NULL
);

-- Which marks each kind of assessment allows. The column is spelt id_exmination.
CREATE TABLE ee (
    id_estimation INTEGER NOT NULL REFERENCES estimation (id_estimation),
    id_exmination INTEGER NOT NULL REFERENCES examination (id_examination),
    PRIMARY KEY (id_exmination, id_estimation)
);

-- Grade records: one student's result in one discipline, kind of assessment and semester.
-- The key is also the number of the individual exam sheet issued for the result;
-- AUTOINCREMENT keeps a number from ever being given out twice.
CREATE TABLE mark_mag (
    id_mark_mag INTEGER PRIMARY KEY AUTOINCREMENT,
    id_group INTEGER NOT NULL REFERENCES [group] (id_group),
    id_student INTEGER NOT NULL REFERENCES s_fio (id_student),
    id_examination INTEGER NOT NULL REFERENCES examination (id_examination),
    id_estimation INTEGER REFERENCES estimation (id_estimation),
    id_discipline INTEGER NOT NULL REFERENCES gr_sem_disc_exam (id_discipline),
    id_semester INTEGER NOT NULL REFERENCES semester (id_semester),
    id_teacher INTEGER REFERENCES t_fio (id_teacher),
    id_f_est INTEGER REFERENCES f_est (id_f_e),
    p35 VARCHAR(50),
    p36 DATETIME,
    dop FLOAT,
    ZEM_User VARCHAR(20),
    ZEM_Update DATE,
    -- Changes with every change of the row (the trigger below), so that a save finds the row
    -- only as it was read: a save made meanwhile on another workstation leaves none to write.
    zem_version INTEGER NOT NULL DEFAULT 0
);

CREATE TRIGGER zem_mark_mag_version AFTER UPDATE ON mark_mag
WHEN NEW.zem_version IS OLD.zem_version
BEGIN
    UPDATE mark_mag SET zem_version = OLD.zem_version + 1 WHERE id_mark_mag = NEW.id_mark_mag;
END;

-- Registers of issued and returned exam sheets. Sheet numbers are integers, so that the
-- typed text '123' and the number 123 find the same row; a text that is no whole number
-- is refused rather than stored as text.
CREATE TABLE pas_rot_giv (
    id_giv INTEGER PRIMARY KEY AUTOINCREMENT,
    giv INTEGER NOT NULL CHECK (typeof(giv) = 'integer'),
    giv_date DATE NOT NULL
);
-- A sheet may be issued more than once; the lookup by number reads its issues by date.
CREATE INDEX ix_pas_rot_giv_giv ON pas_rot_giv (giv, giv_date);

-- One return per sheet: the key refuses a second workstation registering the same sheet.
CREATE TABLE pas_rot_ret (
    ret INTEGER NOT NULL PRIMARY KEY CHECK (typeof(ret) = 'integer'),
    ret_date DATE NOT NULL
) WITHOUT ROWID;

-- Clerks of the dean's offices: who signs in to ZEM 19, and how GET_USER answers them.
--   login        the login as the clerk types it, matched exactly
--   pwd_hash     salted slow hash of the password digest that the client sends (never the
--                digest itself); a self-describing text that names its method
--   pwd_change   password-change indicator that GET_USER returns: below 0 a change is
--                required, below 20 it is asked for at the first attempt, 100 nothing
--   refusal      when not empty, GET_USER refuses the clerk with this message
--   db_login, db_password
--                the database login that GET_USER hands out to the clerk, in the clear
--                (GET_USER scrambles them); printable ASCII only, so that they scramble
--                to the same bytes in every code page
CREATE TABLE ZEM_USERS (
    id_login INTEGER PRIMARY KEY AUTOINCREMENT,
    login VARCHAR(50) NOT NULL UNIQUE,
    pwd_hash VARCHAR(128) NOT NULL,
    pwd_change INTEGER NOT NULL DEFAULT -1,
    refusal VARCHAR(200),
    db_login VARCHAR(128) NOT NULL CHECK (db_login <> '' AND db_login NOT GLOB '*[^!-~]*'),
    db_password VARCHAR(128) NOT NULL CHECK (db_password NOT GLOB '*[^!-~]*')
);

-- Every sign-in attempt that GET_USER answered: the login as typed, when, the outcome
-- ("accepted", "wrong", "throttled", "refused", "update"; "checking" while the password is
-- being checked, and for good when the check never ended), the workstation's address as the
-- client claims it and as the server saw it (NULL: the embedded engine sees none), its
-- computer name and the program it runs. Five wrong attempts of one login within 15 minutes
-- close the login for the rest of those 15 minutes; an attempt still "checking" counts as
-- wrong. An administrator lifts the lock-out with a row of the login whose outcome is
-- "unlocked": only the attempts after it count.
CREATE TABLE ZEM_SIGNIN (
    id_signin INTEGER PRIMARY KEY AUTOINCREMENT,
    login VARCHAR(255) NOT NULL,
    signed_at DATETIME NOT NULL,
    outcome VARCHAR(16) NOT NULL,
    address VARCHAR(64),
    seen_address VARCHAR(64),
    computer VARCHAR(256),
    program VARCHAR(100)
);
CREATE INDEX ix_zem_signin_login ON ZEM_SIGNIN (login, signed_at);
-- GET_USER's count: the login's wrong attempts within the window and its "unlocked" rows,
-- read from the index alone, however many years of attempts the login has.
CREATE INDEX ix_zem_signin_outcome ON ZEM_SIGNIN (login, outcome, signed_at);

-- Which clerk may register which exam sheet.
CREATE TABLE mm_user (
    id_login INTEGER NOT NULL REFERENCES ZEM_USERS (id_login),
    id_mark_mag INTEGER NOT NULL CHECK (typeof(id_mark_mag) = 'integer'),
    PRIMARY KEY (id_login, id_mark_mag)
);

-- The program release that is current. GET_USER demands an update from a workstation
-- whose program name and version differ from it.
CREATE TABLE ZEM_RELEASE (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    current_release VARCHAR(50) NOT NULL
);
INSERT INTO ZEM_RELEASE (id, current_release) VALUES (1, 'ZEM 19');

-- Audit of grade-record changes: one row per changed field of a saved grade record.
CREATE TABLE ZEM_LOG (
    id_log INTEGER PRIMARY KEY AUTOINCREMENT,
    [table] VARCHAR(128) NOT NULL,
    [row_id] INTEGER NOT NULL,
    [descr] VARCHAR(1000) NOT NULL,
    [ZEM_User] VARCHAR(50),
    [comp] VARCHAR(150),
    log_time DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
    -- Filled by the engine, whatever the client sent: the database login that wrote the row
    -- and the transaction it wrote it in.
    db_login VARCHAR(128),
    db_transaction VARCHAR(40)
);
CREATE INDEX ix_zem_log_row ON ZEM_LOG ([table], [row_id]);

-- Every change of a grade record as the database saw it, from any client: the row before and
-- after (JSON objects of all its columns), the database login, the computer, the time and
-- the transaction. Written by the engine alone; no login may change or delete a row.
CREATE TABLE mark_mag_history (
    id_history INTEGER PRIMARY KEY AUTOINCREMENT,
    id_mark_mag INTEGER NOT NULL,
    old_values VARCHAR(4000),
    new_values VARCHAR(4000),
    db_login VARCHAR(128) NOT NULL,
    host VARCHAR(128),
    changed_at DATETIME NOT NULL,
    db_transaction VARCHAR(40) NOT NULL
);
CREATE INDEX ix_mark_mag_history_row ON mark_mag_history (id_mark_mag);
