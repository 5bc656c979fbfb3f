-- ZEM 19 on SQL Server: functions, stored procedures and the triggers on the tables.
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 02-procedures.sql
-- Every object is created or altered, so the script may be run again after a change. The
-- trigger on ZEM_USERS, which must be signed, is in 06-login-control.sql.
:on error exit

USE [$(DatabaseName)];
GO

-- The client's ShiftUp raises every character code by 5, modulo 256; this lowers it, so
-- that the login and password that GET_USER hands out arrive scrambled. Codes are bytes:
-- ZEM_USERS keeps db_login and db_password to printable ASCII.
CREATE OR ALTER FUNCTION dbo.ZEM_SCRAMBLE (@text varchar(128))
RETURNS varchar(128)
AS
BEGIN
    DECLARE @result varchar(128) = '';
    DECLARE @i int = 1;
    -- DATALENGTH, not LEN: a trailing blank is a character of the password.
    WHILE @i <= ISNULL(DATALENGTH(@text), 0)
    BEGIN
        SET @result = @result + CHAR((ASCII(SUBSTRING(@text, @i, 1)) + 251) % 256);
        SET @i = @i + 1;
    END;
    RETURN @result;
END;
GO

-- The password digest that the client sends for a password: MD5 of its bytes in the
-- workstations' ANSI code page (1251), as 32 upper-case hexadecimal digits. For the
-- administrator's scripts, which take a password in the clear.
CREATE OR ALTER FUNCTION dbo.ZEM_PASSWORD_DIGEST (@password nvarchar(128))
RETURNS char(32)
AS
BEGIN
    RETURN CONVERT(char(32),
        HASHBYTES('MD5', CAST(@password COLLATE Cyrillic_General_CS_AS AS varchar(128))), 2);
END;
GO

-- Salted slow hash of a password digest: SHA-256 over salt and digest, iterated @rounds
-- times, each round over the previous hash, the salt and the digest. The result names its
-- method, rounds and salt, so that a stored hash can be checked and the rounds raised later:
--   $sha256$<rounds>$<salt, 32 hex digits>$<hash, 64 hex digits>
-- The digest is taken in upper case, as the client writes it.
CREATE OR ALTER FUNCTION dbo.ZEM_PASSWORD_HASH (@digest varchar(64), @salt binary(16), @rounds int)
RETURNS varchar(128)
AS
BEGIN
    DECLARE @secret varbinary(64) = CAST(UPPER(@digest) AS varbinary(64));
    DECLARE @hash varbinary(32) = HASHBYTES('SHA2_256', @salt + @secret);
    DECLARE @i int = 1;
    WHILE @i < @rounds
    BEGIN
        SET @hash = HASHBYTES('SHA2_256', @hash + @salt + @secret);
        SET @i = @i + 1;
    END;
    RETURN '$sha256$' + CAST(@rounds AS varchar(10)) + '$' + CONVERT(varchar(32), @salt, 2)
        + '$' + CONVERT(varchar(64), @hash, 2);
END;
GO

-- 1 when a password digest matches a stored hash of dbo.ZEM_PASSWORD_HASH, else 0; a NULL
-- or a hash of another method never matches.
CREATE OR ALTER FUNCTION dbo.ZEM_PASSWORD_MATCHES (@digest varchar(64), @stored varchar(128))
RETURNS bit
AS
BEGIN
    IF @digest IS NULL OR @stored IS NULL OR LEFT(@stored, 8) <> '$sha256$'
        RETURN 0;
    DECLARE @rest varchar(128) = SUBSTRING(@stored, 9, 120);
    DECLARE @cut int = CHARINDEX('$', @rest);
    -- The rounds take 1 to 6 digits. A statement of its own: OR does not stop at its first
    -- true operand, and LEFT(@rest, @cut - 1) with @cut = 0 would fail the call (error 536).
    IF @cut < 2 OR @cut > 7
        RETURN 0;
    -- DATALENGTH, not LEN: a stored hash with a trailing blank is of no known form.
    IF LEFT(@rest, @cut - 1) LIKE '%[^0-9]%'
        OR SUBSTRING(@rest, @cut + 1, 32) LIKE '%[^0-9A-F]%' COLLATE Latin1_General_BIN2
        OR DATALENGTH(@rest) <> @cut + 32 + 1 + 64
        RETURN 0;
    DECLARE @rounds int = CAST(LEFT(@rest, @cut - 1) AS int);
    DECLARE @salt binary(16) = CONVERT(binary(16), SUBSTRING(@rest, @cut + 1, 32), 2);
    IF dbo.ZEM_PASSWORD_HASH(@digest, @salt, @rounds) = @stored COLLATE Latin1_General_BIN2
        RETURN 1;
    RETURN 0;
END;
GO

-- A new secret for a clerk's database login: 24 characters of A-Z, a-z and 0-9 drawn with
-- CRYPT_GEN_RANDOM, at least one of each kind, so that a login under the Windows password
-- policy (CHECK_POLICY, on unless turned off) takes it. A procedure, since a function may
-- not call CRYPT_GEN_RANDOM.
CREATE OR ALTER PROCEDURE dbo.ZEM_NEW_DB_PASSWORD
    @secret varchar(24) OUTPUT
AS
BEGIN
    SET NOCOUNT ON;
    DECLARE @alphabet varchar(62) = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
    DECLARE @random varbinary(64);
    DECLARE @i int;
    DECLARE @byte int;
    SET @secret = '';
    WHILE DATALENGTH(@secret) < 24
        OR @secret NOT LIKE '%[A-Z]%' COLLATE Latin1_General_BIN2
        OR @secret NOT LIKE '%[a-z]%' COLLATE Latin1_General_BIN2
        OR @secret NOT LIKE '%[0-9]%' COLLATE Latin1_General_BIN2
    BEGIN
        IF DATALENGTH(@secret) = 24
            SET @secret = '';
        SET @random = CRYPT_GEN_RANDOM(64);
        SET @i = 1;
        WHILE @i <= 64 AND DATALENGTH(@secret) < 24
        BEGIN
            -- A byte from 248 (4 times 62) up is skipped, so that every character is as likely.
            SET @byte = CAST(SUBSTRING(@random, @i, 1) AS int);
            IF @byte < 248
                SET @secret = @secret + SUBSTRING(@alphabet, @byte % 62 + 1, 1);
            SET @i = @i + 1;
        END;
    END;
END;
GO

-- Stores a new password digest of a clerk, salted and hashed, with the password-change
-- indicator that GET_USER is to return from now on. The trigger on ZEM_USERS
-- (06-login-control.sql) gives the clerk's database login a new secret in the same
-- transaction. Only a digest as the client makes it is taken: 32 upper-case hexadecimal
-- digits.
CREATE OR ALTER PROCEDURE dbo.ZEM_SET_PASSWORD
    @id_login int,
    @digest varchar(64),
    @pwd_change int
AS
BEGIN
    SET NOCOUNT ON;
    IF @digest IS NULL OR DATALENGTH(@digest) <> 32
        OR @digest LIKE '%[^0-9A-F]%' COLLATE Latin1_General_BIN2
        THROW 50003, N'A password digest is 32 upper-case hexadecimal digits.', 1;
    DECLARE @salt binary(16) = CAST(CRYPT_GEN_RANDOM(16) AS binary(16));
    UPDATE dbo.ZEM_USERS
    SET pwd_hash = dbo.ZEM_PASSWORD_HASH(@digest, @salt, 5000),
        pwd_change = @pwd_change
    WHERE id_login = @id_login;
    IF @@ROWCOUNT = 0
        THROW 50001, N'No clerk has this id.', 1;
END;
GO

-- Adds a clerk whose database login exists already (04-add-clerk.sql creates it) and
-- returns the clerk's id, which mm_user pairs with exam sheets. A new clerk must change
-- the password at the first sign-in unless @pwd_change says otherwise.
CREATE OR ALTER PROCEDURE dbo.ZEM_ADD_CLERK
    @login nvarchar(50),
    @digest varchar(64),
    @db_login varchar(128),
    @db_password varchar(128),
    @pwd_change int = -1
AS
BEGIN
    SET NOCOUNT ON;
    IF @digest IS NULL OR DATALENGTH(@digest) <> 32
        OR @digest LIKE '%[^0-9A-F]%' COLLATE Latin1_General_BIN2
        THROW 50003, N'A password digest is 32 upper-case hexadecimal digits.', 1;
    DECLARE @salt binary(16) = CAST(CRYPT_GEN_RANDOM(16) AS binary(16));
    INSERT INTO dbo.ZEM_USERS (login, pwd_hash, pwd_change, db_login, db_password)
    VALUES (@login, dbo.ZEM_PASSWORD_HASH(@digest, @salt, 5000), @pwd_change,
        @db_login, @db_password);
    SELECT CAST(SCOPE_IDENTITY() AS int) AS id_login;
END;
GO

-- Takes the lock that serialises the sign-in attempts of one login, for the caller's
-- transaction; returns sp_getapplock's result (0 or 1 taken, below 0 not taken). The lock
-- belongs to the principal dbo: sp_getapplock takes a lock for @DbPrincipal only from a
-- member of it (or of db_owner), and a lock of one principal does not meet the lock of the
-- same name of another. So no client can hold it: the bootstrap login and the clerks may
-- take locks for public alone, which are other locks. Hence EXECUTE AS OWNER: this procedure
-- runs as dbo, its owner, and nobody is granted EXECUTE on it; GET_USER reaches it by
-- ownership chaining. Nothing else runs as dbo here: ORIGINAL_LOGIN() would stay the
-- caller's, but USER_NAME() and IS_MEMBER would answer for dbo, and the impersonation would
-- confine the session to this database, where the signed trigger on ZEM_USERS (which a
-- password change in GET_USER fires) could not use its server-level right.
-- The database's owner must be a login that exists and is enabled, or EXECUTE AS OWNER fails
-- (ALTER AUTHORIZATION ON DATABASE::[ZEM] TO [sa] mends it).
CREATE OR ALTER PROCEDURE dbo.ZEM_SIGNIN_LOCK
    @resource nvarchar(255)
WITH EXECUTE AS OWNER
AS
BEGIN
    SET NOCOUNT ON;
    DECLARE @result int;
    EXEC @result = sp_getapplock @Resource = @resource, @LockMode = 'Exclusive',
        @LockOwner = 'Transaction', @LockTimeout = 30000, @DbPrincipal = 'dbo';
    RETURN @result;
END;
GO

-- The sign-in check of the ZEM 19 client, run under the bootstrap login. Nine parameters
-- by position, all text:
--   1 the login as typed, 2 the password digest, 3 NULL, or the digest of a new password,
--   4 the program name and version ("ZEM 19"), 5 the workstation's IP address,
--   6 its computer name, 7 the login again, 8 "0", 9 "4" (sign-in) or "34" (change);
--   5 and 6 are recorded with 1 and 4 in ZEM_SIGNIN, 7 to 9 are taken and not used.
-- One result row, columns by position:
--   0, 1 the clerk's database login and password, scrambled (dbo.ZEM_SCRAMBLE)
--   2 the clerk's id, 3 the password-change indicator,
--   4 a message that refuses the sign-in, empty when accepted,
--   5 the update flag: 2 when parameter 4 differs from the current release, else 0.
-- Called inside an open transaction, it refuses (column 4) and neither checks nor records
-- anything: the attempt's record would be the caller's to roll back. The login is matched
-- exactly, letter case and trailing blanks included. An unknown login and a wrong password get
-- the same message; a refused clerk gets the refusal only after the right password. A
-- workstation whose program differs from the current release is told to update before
-- anything else and is handed nothing. A new password is stored only with the right old one,
-- and then nothing is asked any more (indicator 100); a new digest that is not 32 upper-case
-- hexadecimal digits is refused. While a change is demanded (indicator below 0) and none is
-- sent, the row carries the id and the indicator but no database login. Every attempt is
-- recorded in ZEM_SIGNIN, and committed before the answer is sent; a login with five wrong
-- passwords (or five tries of an unknown login) within 15 minutes, after its latest
-- "unlocked" row (dbo.ZEM_UNLOCK_LOGIN), is refused, the right password too, until the window
-- has passed. The attempts of one login are answered one after another (an application lock
-- named after the login, held by the transaction from before the count to after the record,
-- dbo.ZEM_SIGNIN_LOCK), so that attempts sent at the same time cannot pass the limit together;
-- attempts of other logins do not wait for them.
CREATE OR ALTER PROCEDURE dbo.GET_USER
    @login nvarchar(255),
    @pwd_digest varchar(64),
    -- nvarchar, so that what the client sent is checked before any conversion to the code
    -- page could map a character onto a digit.
    @new_digest nvarchar(64),
    @release nvarchar(100),
    @ip nvarchar(64),
    @comp nvarchar(256),
    @login_again nvarchar(255),
    @reserved nvarchar(16),
    @mode nvarchar(16)
AS
BEGIN
    SET NOCOUNT ON;
    DECLARE @db_login varchar(128) = '';
    DECLARE @db_password varchar(128) = '';
    DECLARE @id int = 0;
    DECLARE @pwd_change int = 100;
    DECLARE @message nvarchar(200) = N'';
    DECLARE @update_flag int = 0;

    -- Inside the caller's transaction the attempt could be rolled back with it, and passwords
    -- tried without limit. EXECUTE opens no implicit transaction, so with IMPLICIT_TRANSACTIONS
    -- ON this sees the one that an earlier statement of the caller opened; nothing above reads
    -- a table.
    IF @@TRANCOUNT > 0
        SET @message = N'Вход не выполнен: проверку входа нельзя вести внутри открытой транзакции. Завершите транзакцию и повторите вход.';
    ELSE
    BEGIN
        -- The caller's session settings that would change the attempt, set for this procedure
        -- alone (SQL Server restores a SET of a procedure when it returns). With
        -- IMPLICIT_TRANSACTIONS ON, BEGIN TRANSACTION would open two and COMMIT close one,
        -- leaving the record in a transaction of the caller's; a lock timeout, isolation
        -- level or row count of the caller's is not the attempt's either.
        SET IMPLICIT_TRANSACTIONS OFF;
        SET TRANSACTION ISOLATION LEVEL READ COMMITTED;
        SET LOCK_TIMEOUT 30000;
        SET ROWCOUNT 0;
        -- An error ends the procedure with its transaction rolled back and the lock let go.
        SET XACT_ABORT ON;

        DECLARE @typed nvarchar(255) = ISNULL(@login, N'');
        -- A blank is text: only NULL and the empty text ask for no change.
        DECLARE @changing bit = CASE WHEN DATALENGTH(@new_digest) > 0 THEN 1 ELSE 0 END;
        DECLARE @seen nvarchar(64) = CONVERT(nvarchar(64), CONNECTIONPROPERTY('client_net_address'));
        DECLARE @now datetime;
        DECLARE @outcome nvarchar(16) = N'accepted';

        -- The lock of the login as typed, which is the login that ZEM_USERS matches exactly;
        -- its name is a hash, since a login may be longer than a lock's name.
        DECLARE @resource nvarchar(255) = N'ZEM_SIGNIN ' + CONVERT(nvarchar(64),
            HASHBYTES('SHA2_256', ISNULL(@login, N'')), 2);
        DECLARE @lock int;
        BEGIN TRANSACTION;
        EXEC @lock = dbo.ZEM_SIGNIN_LOCK @resource = @resource;
        SET @now = SYSDATETIME();

        DECLARE @current nvarchar(50);
        SELECT @current = current_release FROM dbo.ZEM_RELEASE WHERE id = 1;

        IF @lock < 0
        BEGIN
            -- Not answered: the attempts before it took too long, or the server chose it as a
            -- deadlock's victim. Nothing was checked.
            SET @message = N'Сервер не дождался окончания других попыток входа под этим логином. '
                + N'Повторите вход через минуту.';
            SET @outcome = N'busy';
        END;
        -- The release exactly, trailing blanks included, which = would ignore.
        ELSE IF @current IS NOT NULL AND (@release IS NULL
            OR NOT (@release = @current COLLATE Latin1_General_BIN2
                AND DATALENGTH(@release) = DATALENGTH(@current)))
        BEGIN
            SET @update_flag = 2;
            SET @outcome = N'update';
        END;
        -- The wrong attempts of exactly this login: = alone would count "CLERK" and "clerk "
        -- with "clerk" under the database's collation; it stays for the index on login.
        ELSE IF (SELECT COUNT(*) FROM dbo.ZEM_SIGNIN
                WHERE login = @typed AND login = @typed COLLATE Latin1_General_BIN2
                    AND DATALENGTH(login) = DATALENGTH(@typed)
                    AND outcome = N'wrong' AND signed_at > DATEADD(minute, -15, @now)
                    AND id_signin > ISNULL((SELECT MAX(u.id_signin) FROM dbo.ZEM_SIGNIN AS u
                        WHERE u.login = @typed AND u.login = @typed COLLATE Latin1_General_BIN2
                            AND DATALENGTH(u.login) = DATALENGTH(@typed)
                            AND u.outcome = N'unlocked'), 0)) >= 5
        BEGIN
            SET @message = N'Слишком много неудачных попыток входа под этим логином: вход под ним '
                + N'закрыт на 15 минут. Повторите позже или обратитесь к администратору.';
            SET @outcome = N'throttled';
        END;
        ELSE
        BEGIN
            DECLARE @found int;
            DECLARE @stored varchar(128);
            DECLARE @change int;
            DECLARE @refusal nvarchar(200);
            DECLARE @user_login varchar(128);
            DECLARE @user_password varchar(128);
            -- The column's collation is binary already; the explicit one and DATALENGTH keep
            -- the rule in the statement, = alone ignoring trailing blanks.
            SELECT @found = id_login, @stored = pwd_hash, @change = pwd_change,
                @refusal = refusal, @user_login = db_login, @user_password = db_password
            FROM dbo.ZEM_USERS
            WHERE login = @login AND login = @login COLLATE Latin1_General_BIN2
                AND DATALENGTH(login) = DATALENGTH(@login);

            -- An unknown login costs a hash like a known one, so that the time taken does not
            -- tell which logins exist.
            DECLARE @matches bit = dbo.ZEM_PASSWORD_MATCHES(@pwd_digest, ISNULL(@stored,
                '$sha256$5000$' + REPLICATE('0', 32) + '$' + REPLICATE('0', 64)));

            IF @found IS NULL OR @matches = 0
            BEGIN
                SET @message = N'Неверно ввели логин или пароль.';
                SET @outcome = N'wrong';
            END;
            -- DATALENGTH: a refusal of blanks is a refusal, which <> N'' would not see.
            ELSE IF DATALENGTH(@refusal) > 0
            BEGIN
                SET @message = @refusal;
                SET @outcome = N'refused';
            END;
            -- 64 bytes: 32 characters of nvarchar.
            ELSE IF @changing = 1 AND (DATALENGTH(@new_digest) <> 64
                OR @new_digest LIKE N'%[^0-9A-F]%' COLLATE Latin1_General_BIN2)
            BEGIN
                SET @message = N'Новый пароль не принят: программа прислала его в неверном виде. Обновите программу или обратитесь к администратору.';
                SET @outcome = N'refused';
            END;
            ELSE IF @changing = 1 AND CAST(@new_digest AS varchar(64)) = UPPER(@pwd_digest)
                COLLATE Latin1_General_BIN2 AND DATALENGTH(@pwd_digest) = 32
            BEGIN
                SET @message = N'Новый пароль должен отличаться от прежнего.';
                SET @outcome = N'refused';
            END;
            ELSE
            BEGIN
                IF @changing = 1
                BEGIN
                    -- Checked above: 32 characters of 0-9A-F, the same in varchar.
                    DECLARE @new varchar(64) = CAST(@new_digest AS varchar(64));
                    EXEC dbo.ZEM_SET_PASSWORD @id_login = @found, @digest = @new,
                        @pwd_change = 100;
                    -- The trigger on ZEM_USERS gave the database login a new secret, in this
                    -- transaction: that one is handed out.
                    SELECT @change = pwd_change, @user_password = db_password
                    FROM dbo.ZEM_USERS WHERE id_login = @found;
                END;
                SET @id = @found;
                SET @pwd_change = @change;
                -- No database login while a change is demanded: the client asks for the change
                -- first, and no client but ours need be trusted to.
                IF @change >= 0
                BEGIN
                    SET @db_login = dbo.ZEM_SCRAMBLE(@user_login);
                    SET @db_password = dbo.ZEM_SCRAMBLE(@user_password);
                END;
            END;
        END;

        INSERT INTO dbo.ZEM_SIGNIN (login, signed_at, outcome, address, seen_address, computer,
            program)
        VALUES (@typed, @now, @outcome, @ip, @seen, @comp, @release);
        -- A deadlock's victim may have lost its transaction already.
        IF @@TRANCOUNT > 0
            COMMIT TRANSACTION;
    END;

    SELECT @db_login AS db_login, @db_password AS db_password, @id AS id_login,
        @pwd_change AS pwd_change, @message AS message, @update_flag AS update_flag;
END;
GO

-- Lifts the limit's lock-out of a login before its 15 minutes have passed: GET_USER counts
-- only the wrong attempts after the latest "unlocked" row of the login, which this writes.
-- The login as the clerk types it, matched exactly. For the database's owner: nobody is
-- granted EXECUTE on it.
--   EXEC dbo.ZEM_UNLOCK_LOGIN @login = N'ivanova';
CREATE OR ALTER PROCEDURE dbo.ZEM_UNLOCK_LOGIN
    @login nvarchar(255)
AS
BEGIN
    SET NOCOUNT ON;
    IF @login IS NULL
        THROW 50004, N'Give the login as the clerk types it.', 1;
    INSERT INTO dbo.ZEM_SIGNIN (login, signed_at, outcome, address, seen_address, computer,
        program)
    VALUES (@login, SYSDATETIME(), N'unlocked', NULL,
        CONVERT(nvarchar(64), CONNECTIONPROPERTY('client_net_address')), HOST_NAME(),
        LEFT(N'ZEM_UNLOCK_LOGIN ' + ORIGINAL_LOGIN(), 100));
END;
GO

-- The grade record with this id, every column of mark_mag, for the client's grade-record
-- dataset ("GET_MARK_MAG;1"). The client posts its edits to mark_mag by the key and the
-- row's version as read, which it holds as a bigint (the same eight bytes). A clerk's
-- login reads only a record of a sheet that mm_user pairs with the clerk of that login
-- (ZEM_USERS.db_login, compared with ORIGINAL_LOGIN() exactly, as the triggers below compare
-- it); the database's owner reads any. A NULL id reads nothing, as before.
CREATE OR ALTER PROCEDURE dbo.GET_MARK_MAG
    @id_mark_mag int = NULL
AS
BEGIN
    SET NOCOUNT ON;
    IF @id_mark_mag IS NOT NULL AND IS_MEMBER('db_owner') = 0
        AND NOT EXISTS (SELECT 1 FROM dbo.mm_user AS m
                        JOIN dbo.ZEM_USERS AS u ON u.id_login = m.id_login
                        WHERE m.id_mark_mag = @id_mark_mag
                            AND u.db_login = ORIGINAL_LOGIN() COLLATE Latin1_General_BIN2)
        THROW 50000, N'Оценочная запись не открыта: у вас нет права на этот экзаменационный лист. Попросите администратора базы данных выдать вам право на него.', 1;
    SELECT id_mark_mag, id_group, id_student, id_examination, id_estimation, id_discipline,
        id_semester, id_teacher, id_f_est, p35, p36, dop, ZEM_User, ZEM_Update,
        CAST(zem_version AS bigint) AS zem_version
    FROM dbo.mark_mag
    WHERE id_mark_mag = @id_mark_mag;
END;
GO

-- ORIGINAL_LOGIN: the login that connected, also under EXECUTE AS. INCLUDE_NULL_VALUES: a
-- column that is NULL is in the object too, so that both objects name every column; the row's
-- version, the server's bookkeeping that changes with every update, is left out of both. A SET
-- ROWCOUNT of the client's session would limit the trigger's statements too.
CREATE OR ALTER TRIGGER dbo.TR_mark_mag_history ON dbo.mark_mag AFTER UPDATE AS
BEGIN
    SET NOCOUNT ON;
    SET ROWCOUNT 0;
    INSERT INTO dbo.mark_mag_history
        (id_mark_mag, old_values, new_values, db_login, host, changed_at, db_transaction)
    SELECT i.id_mark_mag,
        JSON_MODIFY((SELECT d2.* FROM deleted AS d2 WHERE d2.id_mark_mag = i.id_mark_mag
                     FOR JSON PATH, INCLUDE_NULL_VALUES, WITHOUT_ARRAY_WRAPPER),
                    '$.zem_version', NULL),
        JSON_MODIFY((SELECT i2.* FROM inserted AS i2 WHERE i2.id_mark_mag = i.id_mark_mag
                     FOR JSON PATH, INCLUDE_NULL_VALUES, WITHOUT_ARRAY_WRAPPER),
                    '$.zem_version', NULL),
        ORIGINAL_LOGIN(), HOST_NAME(), SYSDATETIME(),
        CONVERT(nvarchar(40), CURRENT_TRANSACTION_ID())
    FROM inserted AS i;
END;
GO

-- A grade record changes only on a sheet that mm_user pairs with the clerk of this login,
-- whatever the statement (UPDATE ... WHERE id_mark_mag > 0 touches records of others and is
-- refused whole): the desk opens a record only after its own rights check, and this holds
-- for a clerk who reaches the table directly with their own login. The owner of the database
-- is not limited. The error rolls the statement back, history rows included; the trigger runs
-- first, so that a refused statement writes none.
CREATE OR ALTER TRIGGER dbo.TR_mark_mag_right ON dbo.mark_mag AFTER UPDATE AS
BEGIN
    SET NOCOUNT ON;
    IF IS_MEMBER('db_owner') = 1
        RETURN;
    IF EXISTS (SELECT 1 FROM inserted AS i
               WHERE NOT EXISTS (SELECT 1 FROM dbo.mm_user AS m
                                 JOIN dbo.ZEM_USERS AS u ON u.id_login = m.id_login
                                 WHERE m.id_mark_mag = i.id_mark_mag
                                     AND u.db_login = ORIGINAL_LOGIN() COLLATE Latin1_General_BIN2))
        THROW 50000, N'Оценка не сохранена: у вас нет права на этот экзаменационный лист. Попросите администратора базы данных выдать вам право на него.', 1;
END;
GO
-- ALTER TRIGGER drops a trigger's place in the order: set again on every run.
EXEC sp_settriggerorder @triggername = N'dbo.TR_mark_mag_right', @order = N'First',
    @stmttype = N'UPDATE';
GO

-- The server fills the audit row's time, login and transaction, whatever the client sent:
-- SQL Server grants INSERT on a table as a whole (a column list is for SELECT, UPDATE and
-- REFERENCES only), so the clerks may send these columns, and this overwrites them.
CREATE OR ALTER TRIGGER dbo.TR_ZEM_LOG_login ON dbo.ZEM_LOG AFTER INSERT AS
BEGIN
    SET NOCOUNT ON;
    SET ROWCOUNT 0;
    UPDATE l SET log_time = SYSDATETIME(), db_login = ORIGINAL_LOGIN(),
        db_transaction = CONVERT(nvarchar(40), CURRENT_TRANSACTION_ID())
    FROM dbo.ZEM_LOG AS l JOIN inserted AS i ON i.id_log = l.id_log;
END;
GO

-- A return only for a sheet that mm_user lets the clerk of this login register: the desk asks
-- mm_user before it inserts, and this holds for a clerk who reaches the table directly with
-- their own login. The owner of the database (an administrator, or a server administrator,
-- who is dbo here) is not limited. ZEM_USERS is read through ownership, as GET_USER reads it;
-- db_login is compared with the login exactly (it holds no blank to trail). The same text as
-- the other engines give.
CREATE OR ALTER TRIGGER dbo.TR_pas_rot_ret_right ON dbo.pas_rot_ret AFTER INSERT AS
BEGIN
    SET NOCOUNT ON;
    IF IS_MEMBER('db_owner') = 1
        RETURN;
    IF EXISTS (SELECT 1 FROM inserted AS i
               WHERE NOT EXISTS (SELECT 1 FROM dbo.mm_user AS m
                                 JOIN dbo.ZEM_USERS AS u ON u.id_login = m.id_login
                                 WHERE m.id_mark_mag = i.ret
                                     AND u.db_login = ORIGINAL_LOGIN() COLLATE Latin1_General_BIN2))
        THROW 50000, N'Возврат экзаменационного листа не записан: у вас нет права регистрировать этот лист. Попросите администратора базы данных выдать вам право на него.', 1;
END;
GO
