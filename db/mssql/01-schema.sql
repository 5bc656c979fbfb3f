-- ZEM 19 on SQL Server: tables, keys and indexes (schema dbo).
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 01-schema.sql
-- The same tables and columns as db/embedded/schema.sql; tests/schema keeps the two alike.
-- Texts are nvarchar, so that Cyrillic text does not depend on the database's code page.
:on error exit

USE [$(DatabaseName)];
GO

-- Reference tables: the text that a grade record shows in place of each of its ids.

CREATE TABLE dbo.[group] (
    id_group int NOT NULL CONSTRAINT PK_group PRIMARY KEY,
    p20 nvarchar(15) NOT NULL
);

CREATE TABLE dbo.s_fio (
    id_student int NOT NULL CONSTRAINT PK_s_fio PRIMARY KEY,
    s_fio nvarchar(30) NOT NULL
);

CREATE TABLE dbo.t_fio (
    id_teacher int NOT NULL CONSTRAINT PK_t_fio PRIMARY KEY,
    t_fio nvarchar(60) NOT NULL
);

CREATE TABLE dbo.semester (
    id_semester int NOT NULL CONSTRAINT PK_semester PRIMARY KEY,
    p43 nvarchar(30) NOT NULL
);

CREATE TABLE dbo.gr_sem_disc_exam (
    id_discipline int NOT NULL CONSTRAINT PK_gr_sem_disc_exam PRIMARY KEY,
    p34 nvarchar(85) NOT NULL
);

-- Kinds of assessment (exam, credit, ...).
CREATE TABLE dbo.examination (
    id_examination int NOT NULL CONSTRAINT PK_examination PRIMARY KEY,
    p30 nvarchar(30) NOT NULL
);

-- Marks, spelt out in full ("неудовлетворительно" has 19 letters).
CREATE TABLE dbo.estimation (
    id_estimation int NOT NULL CONSTRAINT PK_estimation PRIMARY KEY,
    p31 nvarchar(30) NOT NULL
);

-- Forms of the mark sheet; a returned exam sheet is form 2. The key is id_f_e, while the
-- grade record's column is id_f_est.
CREATE TABLE dbo.f_est (
    id_f_e int NOT NULL CONSTRAINT PK_f_est PRIMARY KEY,
    p109 nvarchar(30) NOT NULL
);

-- Which marks each kind of assessment allows. The column is spelt id_exmination.
CREATE TABLE dbo.ee (
    id_estimation int NOT NULL
        CONSTRAINT FK_ee_estimation REFERENCES dbo.estimation (id_estimation),
    id_exmination int NOT NULL
        CONSTRAINT FK_ee_examination REFERENCES dbo.examination (id_examination),
    CONSTRAINT PK_ee PRIMARY KEY (id_exmination, id_estimation)
);
GO

-- Grade records: one student's result in one discipline, kind of assessment and semester.
-- The key is also the number of the individual exam sheet issued for the result.
CREATE TABLE dbo.mark_mag (
    id_mark_mag int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_mark_mag PRIMARY KEY,
    id_group int NOT NULL CONSTRAINT FK_mark_mag_group REFERENCES dbo.[group] (id_group),
    id_student int NOT NULL CONSTRAINT FK_mark_mag_s_fio REFERENCES dbo.s_fio (id_student),
    id_examination int NOT NULL
        CONSTRAINT FK_mark_mag_examination REFERENCES dbo.examination (id_examination),
    id_estimation int NULL
        CONSTRAINT FK_mark_mag_estimation REFERENCES dbo.estimation (id_estimation),
    id_discipline int NOT NULL
        CONSTRAINT FK_mark_mag_discipline REFERENCES dbo.gr_sem_disc_exam (id_discipline),
    id_semester int NOT NULL
        CONSTRAINT FK_mark_mag_semester REFERENCES dbo.semester (id_semester),
    id_teacher int NULL CONSTRAINT FK_mark_mag_t_fio REFERENCES dbo.t_fio (id_teacher),
    id_f_est int NULL CONSTRAINT FK_mark_mag_f_est REFERENCES dbo.f_est (id_f_e),
    p35 nvarchar(50) NULL,
    p36 datetime NULL,
    dop float NULL,
    ZEM_User nvarchar(20) NULL,
    ZEM_Update date NULL,
    -- The server's new value with every change of the row, so that a save finds the row only
    -- as it was read: a save made meanwhile on another workstation leaves none to write.
    zem_version rowversion NOT NULL
);

-- Registers of issued and returned exam sheets. Sheet numbers are int, so that the typed
-- text '123' and the number 123 find the same row.
CREATE TABLE dbo.pas_rot_giv (
    id_giv int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_pas_rot_giv PRIMARY KEY,
    giv int NOT NULL,
    giv_date date NOT NULL
);
-- A sheet may be issued more than once; the lookup by number reads its issues by date.
CREATE INDEX IX_pas_rot_giv_giv ON dbo.pas_rot_giv (giv, giv_date);

-- One return per sheet: the key refuses a second workstation registering the same sheet.
CREATE TABLE dbo.pas_rot_ret (
    ret int NOT NULL CONSTRAINT PK_pas_rot_ret PRIMARY KEY,
    ret_date date NOT NULL
);
GO

-- Clerks of the dean's offices: who signs in to ZEM 19, and how GET_USER answers them.
--   login        the login as the clerk types it; GET_USER matches it exactly, letter case
--                and blanks included
--   pwd_hash     salted slow hash of the password digest that the client sends (never the
--                digest itself): '$sha256$<rounds>$<salt>$<hash>', made by
--                dbo.ZEM_PASSWORD_HASH
--   pwd_change   password-change indicator that GET_USER returns: below 0 a change is
--                required, below 20 it is asked for at the first attempt, 100 nothing
--   refusal      when not empty (a blank counts), GET_USER refuses the clerk with this
--                message, and the clerk's database login is disabled
--   db_login, db_password
--                the SQL Server login that GET_USER hands out to the clerk, in the clear
--                (GET_USER scrambles them); printable ASCII only, so that they scramble
--                to the same bytes in every code page; db_login spelt exactly as the login
--                is, since the rights per record compare it with ORIGINAL_LOGIN() exactly
-- Only dbo reads this table: GET_USER reaches it through ownership chaining. The trigger
-- TR_ZEM_USERS_login (06-login-control.sql) keeps each clerk's login as the row says: disabled
-- while the refusal is not empty, its password db_password, a new random one whenever pwd_hash
-- changes.
CREATE TABLE dbo.ZEM_USERS (
    id_login int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_ZEM_USERS PRIMARY KEY,
    login nvarchar(50) COLLATE Cyrillic_General_BIN2 NOT NULL
        CONSTRAINT UQ_ZEM_USERS_login UNIQUE,
    pwd_hash varchar(128) NOT NULL,
    pwd_change int NOT NULL CONSTRAINT DF_ZEM_USERS_pwd_change DEFAULT (-1),
    refusal nvarchar(200) NULL,
    db_login varchar(128) NOT NULL
        CONSTRAINT CK_ZEM_USERS_db_login
        CHECK (db_login <> '' AND db_login NOT LIKE '%[^!-~]%' COLLATE Latin1_General_BIN2),
    db_password varchar(128) NOT NULL
        CONSTRAINT CK_ZEM_USERS_db_password
        CHECK (db_password NOT LIKE '%[^!-~]%' COLLATE Latin1_General_BIN2)
);

-- Which clerk may register which exam sheet.
CREATE TABLE dbo.mm_user (
    id_login int NOT NULL CONSTRAINT FK_mm_user_ZEM_USERS REFERENCES dbo.ZEM_USERS (id_login),
    id_mark_mag int NOT NULL,
    CONSTRAINT PK_mm_user PRIMARY KEY (id_login, id_mark_mag)
);

-- The program release that is current. GET_USER demands an update from a workstation
-- whose program name and version differ from it.
CREATE TABLE dbo.ZEM_RELEASE (
    id int NOT NULL CONSTRAINT PK_ZEM_RELEASE PRIMARY KEY
        CONSTRAINT CK_ZEM_RELEASE_one_row CHECK (id = 1),
    current_release nvarchar(50) NOT NULL
);
INSERT INTO dbo.ZEM_RELEASE (id, current_release) VALUES (1, N'ZEM 19');

-- Audit of grade-record changes: one row per changed field of a saved grade record.
CREATE TABLE dbo.ZEM_LOG (
    id_log int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_ZEM_LOG PRIMARY KEY,
    [table] nvarchar(128) NOT NULL,
    [row_id] int NOT NULL,
    [descr] nvarchar(1000) NOT NULL,
    [ZEM_User] nvarchar(50) NULL,
    [comp] nvarchar(150) NULL,
    -- Filled by the trigger TR_ZEM_LOG_login (02-procedures.sql), whatever the client sent:
    -- the server's time of the insert, the login that wrote the row and the transaction it
    -- wrote it in.
    log_time datetime NOT NULL CONSTRAINT DF_ZEM_LOG_log_time DEFAULT (GETDATE()),
    db_login nvarchar(128) NULL,
    db_transaction nvarchar(40) NULL
);
CREATE INDEX IX_ZEM_LOG_row ON dbo.ZEM_LOG ([table], [row_id]);
GO

-- Every sign-in attempt that GET_USER answered: the login as typed, when, the outcome
-- ("accepted", "wrong", "throttled", "refused", "update"; "busy" when the attempt waited too
-- long for the attempts of the same login before it and was not checked), the address the
-- workstation claims (address) and the one the server saw the connection come from
-- (seen_address), the computer name and the program it runs. Five wrong attempts of one
-- login within 15 minutes close the login for the rest of those 15 minutes; a row with the
-- outcome "unlocked" (dbo.ZEM_UNLOCK_LOGIN) lifts that: only later wrong attempts count.
CREATE TABLE dbo.ZEM_SIGNIN (
    id_signin int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_ZEM_SIGNIN PRIMARY KEY,
    login nvarchar(255) NOT NULL,
    signed_at datetime NOT NULL,
    outcome nvarchar(16) NOT NULL,
    address nvarchar(64) NULL,
    seen_address nvarchar(64) NULL,
    computer nvarchar(256) NULL,
    program nvarchar(100) NULL
);
CREATE INDEX IX_ZEM_SIGNIN_login ON dbo.ZEM_SIGNIN (login, signed_at);
-- GET_USER's count: the login's wrong attempts within the window and its "unlocked" rows
-- (the key id_signin ends every entry), however many years of attempts the login has.
CREATE INDEX IX_ZEM_SIGNIN_outcome ON dbo.ZEM_SIGNIN (login, outcome, signed_at);
GO

-- Every change of a grade record as the server saw it, from any client: the row before and
-- after (JSON objects of all its columns), the login, the computer, the time and the
-- transaction. Written by the trigger alone; no login is granted any right on it.
CREATE TABLE dbo.mark_mag_history (
    id_history int IDENTITY(1, 1) NOT NULL CONSTRAINT PK_mark_mag_history PRIMARY KEY,
    id_mark_mag int NOT NULL,
    old_values nvarchar(4000) NULL,
    new_values nvarchar(4000) NULL,
    db_login nvarchar(128) NOT NULL,
    host nvarchar(128) NULL,
    changed_at datetime NOT NULL,
    db_transaction nvarchar(40) NOT NULL
);
CREATE INDEX IX_mark_mag_history_row ON dbo.mark_mag_history (id_mark_mag);
GO

-- The triggers on these tables are in 02-procedures.sql, which may be run again.
