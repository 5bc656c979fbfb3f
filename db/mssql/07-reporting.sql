-- ZEM 19 on SQL Server: the role of the dean's office reports (zem-admin report), which reads
-- what the reports read and changes nothing.
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 07-reporting.sql
-- A login that builds reports is made a member by a server administrator:
--   CREATE LOGIN [dean_reports] WITH PASSWORD = N'...';
--   CREATE USER [dean_reports] FOR LOGIN [dean_reports];
--   ALTER ROLE zem_reporting ADD MEMBER [dean_reports];
-- No clerk is a member: a clerk's own login reads neither the server's history nor the
-- audit. It may be run again.
:on error exit

USE [$(DatabaseName)];
GO

IF DATABASE_PRINCIPAL_ID(N'zem_reporting') IS NULL
    CREATE ROLE zem_reporting;
GO

-- Sheets issued and returned, and the grade records they are for.
GRANT SELECT ON dbo.pas_rot_giv TO zem_reporting;
GRANT SELECT ON dbo.pas_rot_ret TO zem_reporting;
GRANT SELECT ON dbo.mark_mag TO zem_reporting;
GRANT SELECT ON dbo.mm_user TO zem_reporting;

-- The names that the grade records' ids stand for.
GRANT SELECT ON dbo.examination TO zem_reporting;
GRANT SELECT ON dbo.estimation TO zem_reporting;
GRANT SELECT ON dbo.f_est TO zem_reporting;
GRANT SELECT ON dbo.gr_sem_disc_exam TO zem_reporting;
GRANT SELECT ON dbo.t_fio TO zem_reporting;
GRANT SELECT ON dbo.semester TO zem_reporting;
GRANT SELECT ON dbo.[group] TO zem_reporting;
GRANT SELECT ON dbo.s_fio TO zem_reporting;

-- The grade changes as the server kept them and as the desk described them.
GRANT SELECT ON dbo.mark_mag_history TO zem_reporting;
GRANT SELECT ON dbo.ZEM_LOG TO zem_reporting;

-- Which clerk a database login is, and whose sheets a dean's office has: never a password.
GRANT SELECT (id_login, login, db_login) ON dbo.ZEM_USERS TO zem_reporting;
GO
