-- ZEM 19 on SQL Server: adds a clerk. Run once per clerk, after 00 to 03:
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM ClerkLogin=ivanova ClerkPassword=...
--          ClerkDbLogin=zem_ivanova ClerkDbPassword=... -i 04-add-clerk.sql
-- ClerkLogin and ClerkPassword are what the clerk types at sign-in; the clerk must change
-- the password at the first sign-in. ClerkDbLogin and ClerkDbPassword make the clerk's own
-- SQL Server login, a member of zem_clerk, which GET_USER hands out: printable ASCII,
-- without blanks. The script prints the clerk's id, which mm_user pairs with exam sheets.
-- It is one transaction: a failure (say, a login that exists) leaves nothing behind. Run
-- 06-login-control.sql first: its trigger then keeps the login as the clerk's row says, and
-- replaces ClerkDbPassword at the clerk's first change of password.
:on error exit

USE [$(DatabaseName)];
GO
SET XACT_ABORT ON;
BEGIN TRANSACTION;
GO

CREATE LOGIN [$(ClerkDbLogin)] WITH PASSWORD = N'$(ClerkDbPassword)',
    DEFAULT_DATABASE = [$(DatabaseName)], CHECK_EXPIRATION = OFF;
CREATE USER [$(ClerkDbLogin)] FOR LOGIN [$(ClerkDbLogin)];
ALTER ROLE zem_clerk ADD MEMBER [$(ClerkDbLogin)];
GO

DECLARE @digest char(32) = dbo.ZEM_PASSWORD_DIGEST(N'$(ClerkPassword)');
EXEC dbo.ZEM_ADD_CLERK @login = N'$(ClerkLogin)', @digest = @digest,
    @db_login = '$(ClerkDbLogin)', @db_password = '$(ClerkDbPassword)', @pwd_change = -1;
COMMIT TRANSACTION;
GO
