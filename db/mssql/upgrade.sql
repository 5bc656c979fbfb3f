-- ZEM 19 on SQL Server: brings a database that earlier scripts set up to what 01-schema.sql and
-- 03-logins.sql make now. Run as a server administrator; it adds only what is missing, so it
-- may be run again. Then run 02-procedures.sql and 06-login-control.sql, in this order:
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i upgrade.sql
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 02-procedures.sql
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 06-login-control.sql
-- The tables and columns below are those of 01-schema.sql (tests/schema keeps them alike).
:on error exit

USE [$(DatabaseName)];
GO

-- The sign-in record, and the address the server saw beside the one the client claims.
IF OBJECT_ID(N'dbo.ZEM_SIGNIN', N'U') IS NULL
BEGIN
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
END;
GO
IF COL_LENGTH(N'dbo.ZEM_SIGNIN', N'seen_address') IS NULL
    ALTER TABLE dbo.ZEM_SIGNIN ADD seen_address nvarchar(64) NULL;
GO
-- GET_USER's count of a login's wrong attempts and its latest "unlocked" row, read from an
-- index without reading the login's years of attempts.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_ZEM_SIGNIN_outcome'
               AND object_id = OBJECT_ID(N'dbo.ZEM_SIGNIN'))
    CREATE INDEX IX_ZEM_SIGNIN_outcome ON dbo.ZEM_SIGNIN (login, outcome, signed_at);
GO

-- The server's history of grade changes.
IF OBJECT_ID(N'dbo.mark_mag_history', N'U') IS NULL
BEGIN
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
END;
GO

-- The audit row's columns that the server fills.
IF COL_LENGTH(N'dbo.ZEM_LOG', N'db_login') IS NULL
    ALTER TABLE dbo.ZEM_LOG ADD db_login nvarchar(128) NULL;
GO
IF COL_LENGTH(N'dbo.ZEM_LOG', N'db_transaction') IS NULL
    ALTER TABLE dbo.ZEM_LOG ADD db_transaction nvarchar(40) NULL;
GO

-- The clerks' update of mark_mag, once granted on the whole table: only the columns that the
-- desk writes (the select that its WHERE reads is granted below).
IF EXISTS (SELECT 1 FROM sys.database_permissions
           WHERE class = 1 AND major_id = OBJECT_ID(N'dbo.mark_mag') AND minor_id = 0
               AND permission_name = N'UPDATE' AND state = 'G'
               AND grantee_principal_id = DATABASE_PRINCIPAL_ID(N'zem_clerk'))
BEGIN
    REVOKE UPDATE ON dbo.mark_mag FROM zem_clerk;
    GRANT UPDATE (id_estimation, id_teacher, p35, p36, id_f_est) ON dbo.mark_mag TO zem_clerk;
END;
GO

-- The row's version that a save of the grade record is found by, and the clerks' select on it
-- that the save's WHERE needs.
IF COL_LENGTH(N'dbo.mark_mag', N'zem_version') IS NULL
    ALTER TABLE dbo.mark_mag ADD zem_version rowversion NOT NULL;
GO
GRANT SELECT (id_mark_mag, zem_version) ON dbo.mark_mag TO zem_clerk;
GO

-- history-queries.sql reads the history with OPENJSON, which a database keeps from an older
-- server's compatibility level would refuse.
IF (SELECT compatibility_level FROM sys.databases WHERE database_id = DB_ID()) < 130
    PRINT N'The compatibility level of this database is below 130: history-queries.sql needs '
        + N'OPENJSON, so raise it (ALTER DATABASE ... SET COMPATIBILITY_LEVEL = 130) before '
        + N'running that script.';
GO
