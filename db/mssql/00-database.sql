-- ZEM 19 on SQL Server: the database. Run once, as a server administrator, before the
-- other scripts (see README.md):
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM -i 00-database.sql
-- Cyrillic_General_CI_AS: the workstations' ANSI code page is 1251, and names of students,
-- teachers and disciplines compare without regard to letter case.
:on error exit

CREATE DATABASE [$(DatabaseName)] COLLATE Cyrillic_General_CI_AS;
GO
