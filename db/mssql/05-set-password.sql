-- ZEM 19 on SQL Server: gives a clerk a new password, say when the old one is forgotten.
-- The clerk must change it at the next sign-in. The clerk's database login gets a new random
-- password with it (the trigger of 06-login-control.sql), in the same transaction.
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM ClerkLogin=ivanova ClerkPassword=...
--          -i 05-set-password.sql
:on error exit

USE [$(DatabaseName)];
GO

-- The login exactly as the clerk types it, as GET_USER matches it: = alone ignores trailing
-- blanks.
DECLARE @login nvarchar(50) = N'$(ClerkLogin)';
DECLARE @id int = (SELECT id_login FROM dbo.ZEM_USERS
    WHERE login = @login AND login = @login COLLATE Latin1_General_BIN2
        AND DATALENGTH(login) = DATALENGTH(@login));
IF @id IS NULL
    THROW 50002, N'No clerk has this login.', 1;
DECLARE @digest char(32) = dbo.ZEM_PASSWORD_DIGEST(N'$(ClerkPassword)');
EXEC dbo.ZEM_SET_PASSWORD @id_login = @id, @digest = @digest, @pwd_change = -1;
GO
