-- ZEM 19 on SQL Server: functions and stored procedures.
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 02-procedures.sql
-- Every object is created or altered, so the script may be run again after a change.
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
    IF @cut < 2 OR @cut > 7 OR LEFT(@rest, @cut - 1) LIKE '%[^0-9]%'
        OR SUBSTRING(@rest, @cut + 1, 32) LIKE '%[^0-9A-F]%' COLLATE Latin1_General_BIN2
        OR LEN(@rest) <> @cut + 32 + 1 + 64
        RETURN 0;
    DECLARE @rounds int = CAST(LEFT(@rest, @cut - 1) AS int);
    DECLARE @salt binary(16) = CONVERT(binary(16), SUBSTRING(@rest, @cut + 1, 32), 2);
    IF dbo.ZEM_PASSWORD_HASH(@digest, @salt, @rounds) = @stored COLLATE Latin1_General_BIN2
        RETURN 1;
    RETURN 0;
END;
GO

-- Stores a new password digest of a clerk, salted and hashed, with the password-change
-- indicator that GET_USER is to return from now on.
CREATE OR ALTER PROCEDURE dbo.ZEM_SET_PASSWORD
    @id_login int,
    @digest varchar(64),
    @pwd_change int
AS
BEGIN
    SET NOCOUNT ON;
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
    DECLARE @salt binary(16) = CAST(CRYPT_GEN_RANDOM(16) AS binary(16));
    INSERT INTO dbo.ZEM_USERS (login, pwd_hash, pwd_change, db_login, db_password)
    VALUES (@login, dbo.ZEM_PASSWORD_HASH(@digest, @salt, 5000), @pwd_change,
        @db_login, @db_password);
    SELECT CAST(SCOPE_IDENTITY() AS int) AS id_login;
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
-- The login is matched exactly. An unknown login and a wrong password get the same message;
-- a refused clerk gets the refusal only after the right password. A workstation whose
-- program differs from the current release is told to update before anything else and is
-- handed nothing. A new password is stored only with the right old one, and then nothing
-- is asked any more (indicator 100). Every attempt is recorded in ZEM_SIGNIN; a login with
-- five wrong passwords (or five tries of an unknown login) within 15 minutes is refused, the
-- right password too, until the window has passed. The attempts of one login are answered one
-- after another (an application lock named after the login, held by the transaction from
-- before the count to after the record), so that attempts sent at the same time cannot pass
-- the limit together; attempts of other logins do not wait for them.
CREATE OR ALTER PROCEDURE dbo.GET_USER
    @login nvarchar(255),
    @pwd_digest varchar(64),
    @new_digest varchar(64),
    @release nvarchar(100),
    @ip nvarchar(64),
    @comp nvarchar(256),
    @login_again nvarchar(255),
    @reserved nvarchar(16),
    @mode nvarchar(16)
AS
BEGIN
    SET NOCOUNT ON;
    -- An error ends the procedure with its transaction rolled back and the lock let go.
    SET XACT_ABORT ON;
    DECLARE @db_login varchar(128) = '';
    DECLARE @db_password varchar(128) = '';
    DECLARE @id int = 0;
    DECLARE @pwd_change int = 100;
    DECLARE @message nvarchar(200) = N'';
    DECLARE @update_flag int = 0;
    DECLARE @now datetime;
    DECLARE @outcome nvarchar(16) = N'accepted';

    -- The lock of the login as typed, which is the login that ZEM_USERS matches exactly; its
    -- name is a hash, since a login may be longer than a lock's name.
    DECLARE @resource nvarchar(255) = N'ZEM_SIGNIN ' + CONVERT(nvarchar(64),
        HASHBYTES('SHA2_256', ISNULL(@login, N'')), 2);
    DECLARE @lock int;
    BEGIN TRANSACTION;
    EXEC @lock = sp_getapplock @Resource = @resource, @LockMode = 'Exclusive',
        @LockOwner = 'Transaction', @LockTimeout = 30000;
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
    ELSE IF @current IS NOT NULL AND (@release IS NULL OR @release <> @current)
    BEGIN
        SET @update_flag = 2;
        SET @outcome = N'update';
    END;
    ELSE IF (SELECT COUNT(*) FROM dbo.ZEM_SIGNIN WHERE login = @login AND outcome = N'wrong'
            AND signed_at > DATEADD(minute, -15, @now)) >= 5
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
        SELECT @found = id_login, @stored = pwd_hash, @change = pwd_change,
            @refusal = refusal, @user_login = db_login, @user_password = db_password
        FROM dbo.ZEM_USERS
        WHERE login = @login AND DATALENGTH(login) = DATALENGTH(@login);

        -- An unknown login costs a hash like a known one, so that the time taken does not
        -- tell which logins exist.
        DECLARE @matches bit = dbo.ZEM_PASSWORD_MATCHES(@pwd_digest, ISNULL(@stored,
            '$sha256$5000$' + REPLICATE('0', 32) + '$' + REPLICATE('0', 64)));

        IF @found IS NULL OR @matches = 0
        BEGIN
            SET @message = N'Неверно ввели логин или пароль.';
            SET @outcome = N'wrong';
        END;
        ELSE IF ISNULL(@refusal, N'') <> N''
        BEGIN
            SET @message = @refusal;
            SET @outcome = N'refused';
        END;
        ELSE IF ISNULL(@new_digest, '') <> '' AND UPPER(@new_digest) = UPPER(@pwd_digest)
        BEGIN
            SET @message = N'Новый пароль должен отличаться от прежнего.';
            SET @outcome = N'refused';
        END;
        ELSE
        BEGIN
            IF ISNULL(@new_digest, '') <> ''
            BEGIN
                EXEC dbo.ZEM_SET_PASSWORD @id_login = @found, @digest = @new_digest,
                    @pwd_change = 100;
                SET @change = 100;
            END;
            SET @db_login = dbo.ZEM_SCRAMBLE(@user_login);
            SET @db_password = dbo.ZEM_SCRAMBLE(@user_password);
            SET @id = @found;
            SET @pwd_change = @change;
        END;
    END;

    INSERT INTO dbo.ZEM_SIGNIN (login, signed_at, outcome, address, computer, program)
    VALUES (ISNULL(@login, N''), @now, @outcome, @ip, @comp, @release);
    -- A deadlock's victim may have lost its transaction already.
    IF @@TRANCOUNT > 0
        COMMIT TRANSACTION;

    SELECT @db_login AS db_login, @db_password AS db_password, @id AS id_login,
        @pwd_change AS pwd_change, @message AS message, @update_flag AS update_flag;
END;
GO

-- The grade record with this id, every column of mark_mag, for the client's grade-record
-- dataset ("GET_MARK_MAG;1"). The client posts its edits to mark_mag by the key.
CREATE OR ALTER PROCEDURE dbo.GET_MARK_MAG
    @id_mark_mag int = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SELECT *
    FROM dbo.mark_mag
    WHERE id_mark_mag = @id_mark_mag;
END;
GO
