-- ZEM 19 on SQL Server: every clerk's database login follows the clerk's row of ZEM_USERS.
-- Run as a server administrator, after 02-procedures.sql, on a new database and on one set up
-- before this script existed; it may be run again:
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 06-login-control.sql
-- A clerk with a refusal cannot sign in with the database login either: the trigger disables
-- it (ALTER LOGIN ... DISABLE) and enables it when the refusal is cleared. Whenever the
-- clerk's password changes (GET_USER's change, 05-set-password.sql), the login gets a new
-- random password, stored in db_password in the same transaction, so that a login and password
-- that someone unscrambled once stop working.
--
-- ALTER LOGIN needs the server-level right ALTER ANY LOGIN, which neither the bootstrap login
-- (GET_USER's change runs under it) nor the database's owner need hold. The trigger carries
-- it by its signature: a certificate of this database signs it, a copy of the certificate's
-- public key in master makes a login, and that login holds ALTER ANY LOGIN. SQL Server adds
-- the certificate's login to whoever runs the signed trigger, for the trigger alone and the
-- dynamic SQL it runs. The certificate's private key is removed once the trigger is signed,
-- so nothing else can ever be signed with it; altering the trigger drops the signature, and
-- this script signs it anew with a new certificate.
:on error exit

USE [$(DatabaseName)];
GO

-- Keeps each clerk's login as the row says. Per changed row:
--   the refusal turned from empty to not empty (a blank counts) or back, a new row, or a new
--   db_login: ALTER LOGIN DISABLE or ENABLE;
--   pwd_hash changed: a new secret (dbo.ZEM_NEW_DB_PASSWORD) into db_password and into the
--   login;
--   db_password or db_login changed by hand: the login's password set to db_password.
-- Only a login whose user here is a member of zem_clerk is touched, so that a mistyped db_login
-- cannot disable or reset another login of the server (the bootstrap login, an
-- administrator's). Login names go into the statement through QUOTENAME, the password as a
-- quoted literal (ALTER LOGIN takes no variable).
CREATE OR ALTER TRIGGER dbo.TR_ZEM_USERS_login ON dbo.ZEM_USERS AFTER INSERT, UPDATE AS
BEGIN
    SET NOCOUNT ON;
    SET ROWCOUNT 0;
    -- Its own UPDATE of db_password below, were RECURSIVE_TRIGGERS on: nothing more to do.
    IF TRIGGER_NESTLEVEL(@@PROCID) > 1
        RETURN;
    DECLARE @id int;
    DECLARE @db_login varchar(128);
    DECLARE @state nvarchar(7);
    DECLARE @rotate bit;
    DECLARE @password varchar(128);
    DECLARE @secret varchar(24);
    DECLARE @sql nvarchar(max);
    DECLARE @text nvarchar(2048);
    DECLARE changed CURSOR LOCAL FAST_FORWARD FOR
        SELECT i.id_login, i.db_login,
            CASE WHEN d.id_login IS NULL
                    OR i.db_login <> d.db_login COLLATE Latin1_General_BIN2
                    OR CASE WHEN DATALENGTH(i.refusal) > 0 THEN 1 ELSE 0 END
                        <> CASE WHEN DATALENGTH(d.refusal) > 0 THEN 1 ELSE 0 END
                THEN CASE WHEN DATALENGTH(i.refusal) > 0 THEN N'DISABLE' ELSE N'ENABLE' END
            END,
            CASE WHEN d.id_login IS NOT NULL
                    AND NOT (i.pwd_hash = d.pwd_hash COLLATE Latin1_General_BIN2
                        AND DATALENGTH(i.pwd_hash) = DATALENGTH(d.pwd_hash))
                THEN 1 ELSE 0 END,
            CASE WHEN d.id_login IS NOT NULL
                    AND (i.db_login <> d.db_login COLLATE Latin1_General_BIN2
                        OR NOT (i.db_password = d.db_password COLLATE Latin1_General_BIN2
                            AND DATALENGTH(i.db_password) = DATALENGTH(d.db_password)))
                THEN i.db_password END
        FROM inserted AS i
        LEFT JOIN deleted AS d ON d.id_login = i.id_login;
    OPEN changed;
    FETCH NEXT FROM changed INTO @id, @db_login, @state, @rotate, @password;
    WHILE @@FETCH_STATUS = 0
    BEGIN
        IF (@state IS NOT NULL OR @rotate = 1 OR @password IS NOT NULL)
            AND NOT EXISTS (SELECT 1 FROM sys.database_principals AS p
                            JOIN sys.database_role_members AS r
                                ON r.member_principal_id = p.principal_id
                            WHERE p.sid = SUSER_SID(@db_login)
                                AND r.role_principal_id = DATABASE_PRINCIPAL_ID(N'zem_clerk'))
        BEGIN
            SET @text = N'Изменение учётной записи не сохранено: логин базы данных "' + @db_login
                + N'" не входит в роль zem_clerk этой базы, и сервер не меняет его. '
                + N'Обратитесь к администратору базы данных.';
            THROW 50005, @text, 1;
        END;
        IF @rotate = 1
        BEGIN
            EXEC dbo.ZEM_NEW_DB_PASSWORD @secret = @secret OUTPUT;
            UPDATE dbo.ZEM_USERS SET db_password = @secret WHERE id_login = @id;
            SET @password = @secret;
        END;
        IF @password IS NOT NULL
        BEGIN
            SET @sql = N'ALTER LOGIN ' + QUOTENAME(@db_login) + N' WITH PASSWORD = N'
                + QUOTENAME(@password, '''') + N';';
            EXEC (@sql);
        END;
        IF @state IS NOT NULL
        BEGIN
            SET @sql = N'ALTER LOGIN ' + QUOTENAME(@db_login) + N' ' + @state + N';';
            EXEC (@sql);
        END;
        FETCH NEXT FROM changed INTO @id, @db_login, @state, @rotate, @password;
    END;
    CLOSE changed;
    DEALLOCATE changed;
END;
GO

-- The signature. The certificate of an earlier run signs nothing any more (the trigger was
-- just altered): it goes, with its user here and its copy and login in master, which is
-- named after the database, so that two ZEM databases on one server keep theirs apart. The
-- private key's password is random and forgotten when the script ends; CREATE CERTIFICATE
-- and ADD SIGNATURE take it as a literal only, hence the dynamic SQL.
SET XACT_ABORT ON;
BEGIN TRANSACTION;
DECLARE @in_master sysname = N'ZEM_LOGIN_CONTROL_' + DB_NAME();
DECLARE @key_password nvarchar(64) = CONVERT(nvarchar(36), NEWID()) + N'aZ9!';
DECLARE @sql nvarchar(max);

IF DATABASE_PRINCIPAL_ID(N'ZEM_LOGIN_CONTROL') IS NOT NULL
    DROP USER ZEM_LOGIN_CONTROL;
IF CERT_ID(N'ZEM_LOGIN_CONTROL') IS NOT NULL
    DROP CERTIFICATE ZEM_LOGIN_CONTROL;
SET @sql = N'IF SUSER_ID(' + QUOTENAME(@in_master, '''') + N') IS NOT NULL DROP LOGIN '
    + QUOTENAME(@in_master) + N'; IF CERT_ID(' + QUOTENAME(@in_master, '''')
    + N') IS NOT NULL DROP CERTIFICATE ' + QUOTENAME(@in_master) + N';';
EXEC master.sys.sp_executesql @sql;

SET @sql = N'CREATE CERTIFICATE ZEM_LOGIN_CONTROL ENCRYPTION BY PASSWORD = '
    + QUOTENAME(@key_password, '''')
    + N' WITH SUBJECT = ''ZEM 19: the trigger that keeps the clerks logins'', EXPIRY_DATE = ''20991231'';';
EXEC (@sql);
SET @sql = N'ADD SIGNATURE TO dbo.TR_ZEM_USERS_login BY CERTIFICATE ZEM_LOGIN_CONTROL WITH PASSWORD = '
    + QUOTENAME(@key_password, '''') + N';';
EXEC (@sql);
ALTER CERTIFICATE ZEM_LOGIN_CONTROL REMOVE PRIVATE KEY;

-- The trigger reads which logins belong to zem_clerk: the certificate's user may see the
-- database's principals (a clerk's session would see only its own).
CREATE USER ZEM_LOGIN_CONTROL FROM CERTIFICATE ZEM_LOGIN_CONTROL;
GRANT VIEW DEFINITION TO ZEM_LOGIN_CONTROL;

SET @sql = N'CREATE CERTIFICATE ' + QUOTENAME(@in_master) + N' FROM BINARY = '
    + CONVERT(nvarchar(max), CERTENCODED(CERT_ID(N'ZEM_LOGIN_CONTROL')), 1) + N'; '
    + N'CREATE LOGIN ' + QUOTENAME(@in_master) + N' FROM CERTIFICATE ' + QUOTENAME(@in_master)
    + N'; GRANT ALTER ANY LOGIN TO ' + QUOTENAME(@in_master) + N';';
EXEC master.sys.sp_executesql @sql;
COMMIT TRANSACTION;
GO

-- Every clerk's login as the row says, now: disabled while refused, enabled otherwise, and a
-- new secret, since the one before may be known to whoever unscrambled it from GET_USER's
-- answer. The secret goes through the trigger (db_password changed); the state is set here.
SET XACT_ABORT ON;
BEGIN TRANSACTION;
DECLARE @id int;
DECLARE @db_login varchar(128);
DECLARE @refused bit;
DECLARE @secret varchar(24);
DECLARE @sql nvarchar(max);
DECLARE clerks CURSOR LOCAL FAST_FORWARD FOR
    SELECT id_login, db_login, CASE WHEN DATALENGTH(refusal) > 0 THEN 1 ELSE 0 END
    FROM dbo.ZEM_USERS;
OPEN clerks;
FETCH NEXT FROM clerks INTO @id, @db_login, @refused;
WHILE @@FETCH_STATUS = 0
BEGIN
    EXEC dbo.ZEM_NEW_DB_PASSWORD @secret = @secret OUTPUT;
    UPDATE dbo.ZEM_USERS SET db_password = @secret WHERE id_login = @id;
    SET @sql = N'ALTER LOGIN ' + QUOTENAME(@db_login)
        + CASE WHEN @refused = 1 THEN N' DISABLE;' ELSE N' ENABLE;' END;
    EXEC (@sql);
    FETCH NEXT FROM clerks INTO @id, @db_login, @refused;
END;
CLOSE clerks;
DEALLOCATE clerks;
COMMIT TRANSACTION;
GO
